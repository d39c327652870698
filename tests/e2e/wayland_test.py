"""Sensor mode of the sim program as a Wayland client of a Weston of the test's own, with
no X display of its own: the window at 160 x 120 with its preview and title, measurements
driving the monitors, SIGTERM ending it with the camera put back, all of it also while
Weston has blanked its screen.

Weston runs on its X11 backend in an Xvfb server: its headless backend has no seat, and
GLFW 3.4 crashes in glfwInit on a compositor without one (fixed in GLFW 3.5). The program
itself gets only WAYLAND_DISPLAY, so GLFW takes Wayland. Skipped where weston or Xvfb is
not installed, or the system's GLFW has no Wayland support (Debian 12's libglfw3 is X11
only)."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (DEADLINE, Lines, Sandbox, XServer, parse_ppm, sim_exe, wait_exit,
                     wait_until)

SOCKET = "solmira-test"
SIZE = (640, 480)  # Weston's output
TITLE = re.compile(r'xdg_toplevel#\d+\.set_title\("(.*)"\)$')
DRAWN_TITLE = re.compile(r"Solmira \((\d+\.\d) FPS\); (\d+)$")
BRIGHT, DARK = 200, 40


def missing_requirement():
    """Why this machine cannot run the tests, or None."""
    try:
        glfw = ctypes.CDLL("libglfw.so.3")
    except OSError as e:
        return f"no libglfw.so.3: {e}"
    glfw.glfwGetVersionString.restype = ctypes.c_char_p
    version = glfw.glfwGetVersionString().decode()
    # Every GLFW built with Wayland has its native-access function, and no other has.
    if not hasattr(glfw, "glfwGetWaylandDisplay"):
        return f"the system's GLFW ({version}) has no Wayland support"
    for tool in ("weston", "Xvfb"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    return None


class Weston:
    """Weston with the desktop shell on its X11 backend, in an Xvfb of its own, its socket
    in a private runtime folder. `idle` is the time without input after which it locks and
    blanks its screen (0: never). Ready once its systemd-notify module says so, which it
    does after the shell is loaded and the socket is listening."""

    def __init__(self, idle=0):
        self.x = XServer(wm=False)
        self._dir = tempfile.TemporaryDirectory(prefix="solmira-wl-")
        self.runtime_dir = os.path.join(self._dir.name, "runtime")
        os.mkdir(self.runtime_dir, 0o700)
        self.log_path = os.path.join(self._dir.name, "weston.log")
        notify_path = os.path.join(self._dir.name, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        env = self.x.env()
        env.update(XDG_RUNTIME_DIR=self.runtime_dir, NOTIFY_SOCKET=notify_path)
        env.pop("WAYLAND_DISPLAY", None)
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                ["weston", "--backend=x11", "--renderer=gl", "--no-config",
                 f"--width={SIZE[0]}", f"--height={SIZE[1]}", f"--socket={SOCKET}",
                 f"--idle-time={idle}", "--modules=systemd-notify.so"],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + DEADLINE
            message = b""
            while b"READY=1" not in message.split(b"\n"):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("weston did not start:\n" + self.log())
                notify.settimeout(0.2)
                try:
                    message = notify.recv(4096)
                except socket.timeout:
                    message = b""
        except BaseException:
            self.stop()
            raise
        finally:
            notify.close()

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def client_env(self, base):
        """`base` for a client of this Weston only: no X display."""
        env = dict(base)
        env.pop("DISPLAY", None)
        env.update(WAYLAND_DISPLAY=SOCKET, XDG_RUNTIME_DIR=self.runtime_dir)
        return env

    def screen(self):
        """Weston's output as the X server shows it: (width, height, rows of (r, g, b))."""
        with tempfile.TemporaryDirectory() as d:
            xwd, ppm = os.path.join(d, "screen.xwd"), os.path.join(d, "screen.ppm")
            self.x.run("xwd", "-silent", "-root", "-out", xwd)
            self.x.run("convert", xwd, "-crop", f"{SIZE[0]}x{SIZE[1]}+0+0", "+repage",
                       "-depth", "8", "ppm:" + ppm)
            with open(ppm, "rb") as f:
                return parse_ppm(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.x.stop()
        self._dir.cleanup()


def blocks_of(screen, colour, width, height):
    """The top-left corners of the width x height blocks of `colour` on the screen whose
    left and upper neighbours are of another colour."""
    w, h, rows = screen
    found = []
    for y in range(h - height + 1):
        for x in range(w - width + 1):
            if rows[y][x] != colour or (x and rows[y][x - 1] == colour) or \
                    (y and rows[y - 1][x] == colour):
                continue
            if all(rows[y + j][x + i] == colour for j in range(height) for i in range(width)):
                found.append((x, y))
    return found


def black(screen):
    """Whether the screen is black, as Weston's fade leaves it (to within a step or two)."""
    return max(c for row in screen[2] for p in row for c in p) <= 2


def scenario(frames):
    return {"displays": [{"handle": 65537, "physical": [
                {"handle": 1281, "description": "Sim Panel", "min": 0, "current": 30,
                 "max": 100}]}],
            "cameras": [{"name": "Sim Camera", "sizes": [[640, 480], [160, 120]], "fps": 10,
                         "frames": frames,
                         # Colour on at the start: set-up switches it off, the end back on.
                         "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1}}}]}


@unittest.skipIf(missing_requirement(), missing_requirement())
class WaylandTest(unittest.TestCase):
    def setUp(self):
        self.box = None
        self.weston = None
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
        if self.weston:
            self.weston.stop()
        if self.box:
            self.box.cleanup()

    def start(self, frames, idle=0):
        self.weston = Weston(idle)
        self.box = Sandbox(scenario(frames))
        self.stderr_path = os.path.join(self.box.path, "stderr.txt")
        env = self.weston.client_env(self.box.env({"WAYLAND_DEBUG": "client"}))
        with open(self.stderr_path, "w") as stderr:
            self.proc = subprocess.Popen([sim_exe()], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.out = Lines(self.proc.stdout)

    def brightness(self):
        return [int(l.split()[2]) for l in self.box.journal()
                if l.startswith("SetMonitorBrightness 0x501 ")]

    def wait_brightness(self, values):
        return wait_until(lambda: self.brightness() == values and values, DEADLINE,
                          f"brightness {values}; journal: {self.box.journal()}", self.proc,
                          self.printed)

    def printed(self):
        """What the program printed so far, for a failure that it ended too soon."""
        return "\n".join(self.out.all() + ["stderr:"] + self.stderr_lines())

    def stderr_lines(self):
        with open(self.stderr_path) as f:
            return f.read().splitlines()

    def titles(self):
        """The titles the program asked the compositor for, in order."""
        return [m.group(1) for m in (TITLE.search(l) for l in self.stderr_lines()) if m]

    def drawn_titles(self, count):
        """Waits for `count` drawn titles; returns their pass numbers."""
        def drawn():
            passes = [int(m.group(2)) for m in map(DRAWN_TITLE.match, self.titles()) if m]
            return len(passes) >= count and passes
        return wait_until(drawn, DEADLINE, f"{count} drawn titles; got {self.titles()}",
                          self.proc, self.printed)

    def preview_shown(self, grey):
        return blocks_of(self.weston.screen(), (grey, grey, grey), 160, 120)

    def stop_with_sigterm(self):
        self.proc.send_signal(signal.SIGTERM)
        wait_exit(self.proc, what="solmira-sim after SIGTERM")
        self.assertTrue(self.out.wait_closed())
        self.assertEqual(self.proc.returncode, 0)
        journal = self.box.journal()
        self.assertIn("SetVideoProcAmp 0 6 0 2", journal)
        self.assertEqual(journal[-2:], ["SetVideoProcAmp 0 6 1 2", "Stop 0"])

    def test_window_title_measurements_and_sigterm(self):
        self.start([{"at": 0, "value": BRIGHT}, {"at": 3, "value": DARK}])
        self.out.wait_for("windowsizefun(160, 120)")
        # The program talks Wayland itself: its window is an xdg-shell toplevel.
        self.assertEqual(self.titles()[0], "GLFW Window")
        self.assertEqual(self.wait_brightness([78]), [78])
        wait_until(lambda: self.preview_shown(BRIGHT), DEADLINE, "the bright preview",
                   self.proc, self.printed)
        self.assertEqual(self.wait_brightness([78, 15]), [78, 15])
        corners = wait_until(lambda: self.preview_shown(DARK), DEADLINE, "the dark preview",
                             self.proc, self.printed)
        self.assertEqual(len(corners), 1)
        passes = self.drawn_titles(3)
        self.assertEqual(passes, sorted(set(passes)))
        self.stop_with_sigterm()
        for rate in (float(m.group(1)) for m in map(DRAWN_TITLE.match, self.titles()[2:]) if m):
            self.assertTrue(0.3 < rate <= 3.0, rate)
        output = "\n".join(self.out.all())
        self.assertIn("avg=200; ", output)
        self.assertIn("avg=40; ", output)
        self.assertNotIn("GLFW error", "\n".join(self.stderr_lines()))

    def test_blanked_screen_keeps_measuring_and_sigterm_ends_it(self):
        # Weston blanks its screen after a second without input and then repaints nothing,
        # so it sends the window no frame callbacks; the light falls well after that.
        self.start([{"at": 0, "value": BRIGHT}, {"at": 8, "value": DARK}], idle=1)
        self.assertEqual(self.wait_brightness([78]), [78])
        wait_until(lambda: black(self.weston.screen()), DEADLINE, "the screen to go black",
                   self.proc, self.printed)
        blanked_passes = self.drawn_titles(1)[-1]
        self.assertEqual(self.wait_brightness([78, 15]), [78, 15])
        self.assertGreater(self.drawn_titles(1)[-1], blanked_passes)
        self.assertTrue(black(self.weston.screen()))
        self.stop_with_sigterm()


if __name__ == "__main__":
    # Run as a script (as CTest does), a machine that cannot run the tests says why and
    # exits with 77, which CTest counts as skipped.
    reason = missing_requirement()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    unittest.main(verbosity=2)
