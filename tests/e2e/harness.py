"""Runs the built program as a user runs it, with a sim scenario, a journal and a fake
`nircmd` first on PATH, and hands back what it printed, journalled and started. For the
windowed programs: an X server of the test's own with a window manager, its output read
line by line while it runs, and screenshots of its window."""

import codecs
import json
import os
import select
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass

# ImageMagick's converter: `magick` in version 7, where `convert` is deprecated; `convert`
# in version 6, which has no `magick`.
MAGICK = "magick" if shutil.which("magick") else "convert"


# How long a wait for a program or the X server may take: a busy 2-core machine can be very
# slow, and a wait that ends early only costs time when something is wrong.
DEADLINE = 120.0


FAKE_TOOL = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
"""


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    journal: list
    tool_calls: list


class Sandbox:
    """A temporary folder with a scenario, a journal and the fake tool."""

    def __init__(self, scenario=None, settings=None):
        self._dir = tempfile.TemporaryDirectory(prefix="solmira-e2e-")
        self.path = self._dir.name
        # The program's settings and state folders are the sandbox's own. Without settings
        # there is no settings file, or an empty one when SOLMIRA_E2E_EMPTY_SETTINGS is set,
        # which must change nothing.
        self.config_home = os.path.join(self.path, "config")
        self.state_home = os.path.join(self.path, "state")
        # And its cache folder: libddcutil 2.x keeps what it learnt of each bus's timing
        # there, and says so on stderr when another test's monitor on the same bus number
        # left its figures behind.
        self.cache_home = os.path.join(self.path, "cache")
        if settings is None and os.environ.get("SOLMIRA_E2E_EMPTY_SETTINGS"):
            settings = ""
        if settings is not None:
            os.makedirs(os.path.join(self.config_home, "solmira"))
            with open(os.path.join(self.config_home, "solmira", "solmira.toml"), "w") as f:
                f.write(settings)
        # A private runtime folder, as a login session has: without one, libwayland (which
        # GLFW 3.4 tries before X11) writes a complaint of its own on stderr.
        self.runtime_dir = os.path.join(self.path, "runtime")
        os.mkdir(self.runtime_dir, 0o700)
        self.journal_path = os.path.join(self.path, "journal.txt")
        self.tool_log = os.path.join(self.path, "nircmd.log")
        bindir = os.path.join(self.path, "bin")
        os.mkdir(bindir)
        tool = os.path.join(bindir, "nircmd")
        with open(tool, "w") as f:
            f.write(FAKE_TOOL.format(log=self.tool_log))
        os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.bindir = bindir
        self.scenario_path = None
        if scenario is not None:
            self.scenario_path = os.path.join(self.path, "scenario.json")
            with open(self.scenario_path, "w") as f:
                json.dump(scenario, f)

    def env(self, extra=None):
        env = dict(os.environ)
        env["PATH"] = self.bindir + os.pathsep + env.get("PATH", "")
        env["SOLMIRA_SIM_JOURNAL"] = self.journal_path
        env["LC_ALL"] = "C.UTF-8"
        env["XDG_CONFIG_HOME"] = self.config_home
        env["XDG_STATE_HOME"] = self.state_home
        env["XDG_CACHE_HOME"] = self.cache_home
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env.pop("SOLMIRA_CONFIG", None)
        if self.scenario_path:
            env["SOLMIRA_SIM"] = self.scenario_path
        else:
            env.pop("SOLMIRA_SIM", None)
        env.update(extra or {})
        return env

    def lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def journal(self):
        return self.lines(self.journal_path)

    def tool_calls(self, expect=None, timeout=DEADLINE):
        """The tool's command lines; waits up to `timeout` for `expect` of them, since
        the program never waits for the tool."""
        deadline = time.monotonic() + timeout
        calls = self.lines(self.tool_log)
        while expect is not None and len(calls) < expect and time.monotonic() < deadline:
            time.sleep(0.02)
            calls = self.lines(self.tool_log)
        return calls

    def run(self, exe, *args, expect_tool_calls=None, timeout=DEADLINE, extra_env=None):
        proc = subprocess.run([exe, *args], env=self.env(extra_env), capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return Run(proc.returncode, proc.stdout, proc.stderr, self.journal(),
                   self.tool_calls(expect_tool_calls))

    def cleanup(self):
        self._dir.cleanup()


def sim_exe():
    return os.environ["SOLMIRA_SIM_EXE"]


class Lines:
    """The standard output of a running program, read line by line on a thread, so that a
    test can wait for a line with a deadline."""

    def __init__(self, stream, partial=False):
        """With `partial`, `stream` is a pipe read as its bytes come, so that text() also
        holds a last line not yet ended (text a program writes with no line break)."""
        self._lines = []
        self._partial = ""
        self._cond = threading.Condition()
        self._closed = False
        read = self._read_partial if partial else self._read
        self._thread = threading.Thread(target=read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _read_partial(self, stream):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            chunk = os.read(stream.fileno(), 65536)
            text = decoder.decode(chunk, final=not chunk)
            with self._cond:
                *ended, self._partial = (self._partial + text).split("\n")
                self._lines += ended
                if not chunk:
                    if self._partial:
                        self._lines.append(self._partial)
                    self._partial = ""
                    self._closed = True
                self._cond.notify_all()
            if not chunk:
                return

    def all(self):
        with self._cond:
            return list(self._lines)

    def text(self):
        """All the output so far, with the line not yet ended."""
        with self._cond:
            return "\n".join(self._lines + [self._partial])

    def wait_text(self, predicate, timeout=DEADLINE, what="some output"):
        """Waits until the output so far, with the line not yet ended, satisfies
        `predicate`; fails at the deadline or at the end of the output."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                text = "\n".join(self._lines + [self._partial])
                if predicate(text):
                    return text
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    how = "the output ended" if self._closed else f"timed out after {timeout:g} s"
                    raise AssertionError(f"{how} waiting for {what}; got:\n" + text)
                self._cond.wait(left)

    def wait_for(self, predicate, timeout=DEADLINE, start=0, what=None):
        """Waits until a line from index `start` on satisfies `predicate` (a function, or a
        text the line must equal); returns its index. Fails at the deadline or at the end
        of the output, saying what it waited for (`what`, or the text) and with all lines."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda line: line == text
            what = what or f"the line {text!r}"
        what = what or "a matching line"
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self._lines)):
                    if predicate(self._lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    how = "the output ended" if self._closed else f"timed out after {timeout:g} s"
                    raise AssertionError(f"{how} waiting for {what}; got:\n" +
                                         "\n".join(self._lines))
                self._cond.wait(left)

    def wait_closed(self, timeout=DEADLINE):
        self._thread.join(timeout)
        return not self._thread.is_alive()


def wait_until(condition, timeout=DEADLINE, what="condition", proc=None, output=None):
    """Polls `condition` every 20 ms until it returns something true, and returns that.
    With `proc`, the process whose doing it waits for: once that has ended, the condition
    is looked at once more and the wait fails at once, with `output()` (what the process
    printed) in the message when given."""
    deadline = time.monotonic() + timeout
    while True:
        ended = proc is not None and proc.poll() is not None
        value = condition()
        if value:
            return value
        if ended:
            printed = f"; it printed:\n{output()}" if output else ""
            raise AssertionError(f"the program ended with status {proc.returncode} before "
                                 f"{what}{printed}")
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(0.02)


def wait_exit(proc, timeout=DEADLINE, what="the program"):
    """Waits for `proc` to end and returns its exit status; one that still runs at the
    deadline is killed, and the failure says so."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"timed out after {timeout:g} s waiting for {what} to end; "
                             "killed it") from None


# solmira-vdev's exit status where it cannot run at all: no mount namespace of its own can
# be made here (a chroot whose root is no mount point, a container that may not mount). It
# says why in one line; the tests that need it are skipped with that line.
VDEV_CANNOT_RUN = 77

_vdev_runs = {}


def vdev_cannot_run(returncode, stderr):
    """The line solmira-vdev printed to say that it cannot run here, or None."""
    if returncode != VDEV_CANNOT_RUN:
        return None
    lines = [line for line in stderr.splitlines() if line.startswith("solmira-vdev: ")]
    return lines[-1] if lines else None


def as_nobody(box, programs):
    """The command prefix that runs a program as nobody when the test runs as root (root
    opens every node, whatever its permissions), or [] for a user who is not root. The
    sandbox becomes nobody's to write in. Raises unittest.SkipTest where nobody cannot
    run `programs` or have a user namespace."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        raise unittest.SkipTest("no setpriv to run as a user who is not root")
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    for program in programs:
        folder = os.path.dirname(os.path.realpath(program))
        while folder != "/":
            if not os.stat(folder).st_mode & stat.S_IXOTH:
                raise unittest.SkipTest(f"nobody cannot reach {program}: {folder} is closed")
            folder = os.path.dirname(folder)
    probe = subprocess.run(prefix + ["unshare", "--user", "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        raise unittest.SkipTest("no user namespace for nobody: " + probe.stderr.strip())
    for folder, subfolders, files in os.walk(box.path):
        for name in [folder] + [os.path.join(folder, n) for n in files]:
            os.chmod(name, 0o777)
    return prefix


def skip_unless_vdev_runs(vdev):
    """Raises unittest.SkipTest, with the tool's own line, where solmira-vdev cannot run
    here; looked at once per process."""
    if vdev not in _vdev_runs:
        empty = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vdev",
                             "empty.json")
        proc = subprocess.run([vdev, empty, "--", "true"], capture_output=True, text=True,
                              timeout=DEADLINE, stdin=subprocess.DEVNULL)
        _vdev_runs[vdev] = vdev_cannot_run(proc.returncode, proc.stderr)
    if _vdev_runs[vdev]:
        raise unittest.SkipTest(_vdev_runs[vdev])


class XServer:
    """An Xvfb server of the test's own on a display number it picks itself (so tests can
    run side by side), with openbox as window manager when `wm` is set."""

    def __init__(self, wm=True, screen="1024x768x24"):
        read_end, write_end = os.pipe()
        self._procs = []
        self._dir = tempfile.TemporaryDirectory(prefix="solmira-x-")
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + DEADLINE
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self._xvfb.kill()
                raise AssertionError("Xvfb did not start: no display number within "
                                     f"{DEADLINE:g} s")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        if wm:
            self._start_wm()

    def _start_wm(self):
        # openbox claims the screen (sets _NET_SUPPORTING_WM_CHECK) before it loads its
        # theme and grabs its key bindings, and maps no window before that; a GLFW program
        # meanwhile spins in glfwCreateWindow, which slows openbox further on 2 cores.
        # openbox runs its startup command once it is set up, so that is the sign it is
        # ready. Its first start, with fontconfig filling its cache, can take long; one that
        # ended before it was ready (it could not open the display, say) is started again.
        ready = os.path.join(self._dir.name, "wm-ready")
        deadline = time.monotonic() + DEADLINE
        while True:
            wm = subprocess.Popen(["openbox", "--sm-disable", "--startup", f"touch '{ready}'"],
                                  env=self.env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._procs.append(wm)
            while time.monotonic() < deadline and wm.poll() is None:
                if os.path.exists(ready):
                    # The first synthetic key event after openbox's start makes the server
                    # announce a new keymap; openbox then ungrabs and grabs again all its
                    # key bindings, and a shortcut typed meanwhile (Alt+F4) reaches the
                    # window instead. One key now, while there is no window, gets it over.
                    self.xdotool("key", "shift")
                    return
                time.sleep(0.05)
            if time.monotonic() >= deadline:
                raise AssertionError(f"timed out after {DEADLINE:g} s waiting for the window "
                                     "manager to run its startup command")

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        return env

    def run(self, *args, check=True):
        proc = subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                              timeout=DEADLINE, stdin=subprocess.DEVNULL)
        if check and proc.returncode != 0:
            raise AssertionError(f"{args} failed: {proc.stderr}")
        return proc.stdout

    def xdotool(self, *args):
        return self.run("xdotool", *[str(a) for a in args])

    def window_of(self, pid, timeout=DEADLINE, proc=None, output=None):
        """The id of the visible window of process `pid`, once it is mapped; `proc` and
        `output` as for wait_until."""
        def find():
            out = self.run("xdotool", "search", "--onlyvisible", "--pid", str(pid), check=False)
            ids = out.split()
            return ids[0] if ids else None
        return wait_until(find, timeout, f"a window of process {pid}", proc, output)

    def activate(self, window, proc=None, output=None):
        """Asks the window manager to activate `window` and waits until it is the active
        window (xdotool's own --sync gives up quietly after 15 s); `proc` and `output` as
        for wait_until."""
        self.xdotool("windowactivate", window)
        wait_until(lambda: self.run("xdotool", "getactivewindow", check=False).strip() == window,
                   what=f"window {window} to be active", proc=proc, output=output)

    def window_name(self, window):
        return self.run("xdotool", "getwindowname", window).rstrip("\n")

    def wm_state(self, window):
        """The window's state as the window manager set it: "Normal", "Iconic" or ""."""
        out = self.run("xprop", "-id", window, "WM_STATE", check=False)
        for line in out.splitlines():
            if "window state:" in line:
                return line.split(":", 1)[1].strip()
        return ""

    def screenshot(self, window, path, frame=False):
        """The window's client area (with `frame`, also the window manager's frame around
        it) as a PNG file (xwd, converted with ImageMagick)."""
        xwd = path + ".xwd"
        if not frame:
            self.run("xwd", "-silent", "-id", window, "-out", xwd)
            self.run(MAGICK, xwd, path)
        else:
            info = {}
            for line in self.run("xwininfo", "-id", window).splitlines():
                key, _, value = line.strip().partition(":")
                info[key] = value.strip()
            extents = self.run("xprop", "-id", window, "_NET_FRAME_EXTENTS").split("=")[-1]
            left, right, top, bottom = (int(v) for v in extents.split(","))
            x = int(info["Absolute upper-left X"]) - left
            y = int(info["Absolute upper-left Y"]) - top
            width = int(info["Width"]) + left + right
            height = int(info["Height"]) + top + bottom
            self.run("xwd", "-silent", "-root", "-out", xwd)
            self.run(MAGICK, xwd, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path)
        os.remove(xwd)
        return path

    def pixels(self, window):
        """The window's client area as (width, height, rows of (r, g, b) tuples), top row
        first."""
        with tempfile.TemporaryDirectory() as d:
            png = self.screenshot(window, os.path.join(d, "shot.png"))
            ppm = os.path.join(d, "shot.ppm")
            self.run(MAGICK, png, "-depth", "8", "ppm:" + ppm)
            with open(ppm, "rb") as f:
                data = f.read()
        return parse_ppm(data)

    def stop(self):
        for proc in reversed(self._procs + [self._xvfb]):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self._dir.cleanup()


def parse_ppm(data):
    """A binary PPM (P6, 8 bits) as (width, height, rows of (r, g, b) tuples)."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    rows = [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


class XServerTestCase(unittest.TestCase):
    """Tests that share one X server of their own, started for the class."""

    @classmethod
    def setUpClass(cls):
        cls.x = XServer()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()
