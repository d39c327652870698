"""Sensor mode of solmira.exe under Wine, in an X server of the test's own: without a
camera (Wine has none), and with the fake DirectShow camera registered as the one video
input device, which exercises the whole DirectShow path: device list, capture graph at the
smallest size, frames through the sample grabber, properties, restart, the settings
thread, stop, and the end by Esc or Ctrl+C. The output goes to a pipe, and in one test to a
file, and is read while the program runs."""

import ctypes
import glob
import os
import signal
import subprocess
import time
import unittest

from harness import Lines, XServer, wait_until
from wine_harness import BANNER, DEADLINE, NO_TOOL, AppFolder, WinePrefix, windows_path

SYS_TGKILL = 234  # x86-64

ONE_MONITOR = "display 65537\nmonitor 1281 0 30 100 Test Panel\n"
CAMERA = """\
sizes 640x480 160x120 320x240
top 250 200 40
bottom 10 20 90
fps 10
intervals 333333 5000000
videoProcAmp 6 0 1 1 1
videoProcAmp 7 2800 6500 10 4600
cameraControl 4 -13 -1 1 -6
"""

x = None
prefix = None


def setUpModule():
    global x, prefix
    x = XServer()
    try:
        prefix = WinePrefix(display=x.display)
    except BaseException:
        x.stop()
        raise


def tearDownModule():
    prefix.close()
    x.stop()


class FileLines(Lines):
    """The lines of a file that a running program writes, read as they come."""

    def __init__(self, path, proc):
        self._path = path
        self._proc = proc
        super().__init__(self._tail())

    def _tail(self):
        with open(self._path, encoding="latin-1") as f:
            partial = ""
            while True:
                chunk = f.readline()
                partial += chunk
                if partial.endswith("\n"):
                    yield partial
                    partial = ""
                elif not chunk:
                    if self._proc.poll() is not None:
                        rest = partial + f.read()
                        if rest:
                            yield rest
                        return
                    time.sleep(0.02)


class SensorRun:
    """solmira.exe in sensor mode under Wine, its output to a pipe or to a file."""

    def __init__(self, app, *args, output="pipe", extra_env=None):
        self.app = app
        command = [prefix.wine, app.exe, *args]
        env = x.env(app.env())
        env.update(extra_env or {})
        if output == "pipe":
            self.proc = subprocess.Popen(command, env=env, cwd=app.cwd, text=True,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
            self.out = Lines(self.proc.stdout)
            self.err = Lines(self.proc.stderr)
        else:
            path = os.path.join(app.path, "output.txt")
            errors = os.path.join(app.path, "errors.txt")
            with open(path, "w") as f, open(errors, "w") as e:
                self.proc = subprocess.Popen(command, env=env, cwd=app.cwd, stdin=subprocess.DEVNULL,
                                             stdout=f, stderr=e)
            self.out = FileLines(path, self.proc)
            self.err = FileLines(errors, self.proc)

    def printed(self):
        """What the program printed so far, for a failure that it ended too soon."""
        return "\n".join(self.out.all()) + "\nstderr:\n" + "\n".join(self.err.all())

    def wait(self, condition, timeout=DEADLINE, what="condition"):
        """wait_until that fails at once, with what it printed, if the program ends."""
        return wait_until(condition, timeout, what, self.proc, self.printed)

    def window(self, title="GLFW Window"):
        def find():
            ids = x.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                        check=False).split()
            return ids[0] if ids else None
        return self.wait(find, DEADLINE, f"a window named {title!r}")

    def line(self, text, timeout=DEADLINE):
        """Waits for an output line that holds `text`; returns it."""
        index = self.out.wait_for(lambda l: text in l, timeout, what=f"a line with {text!r}")
        return self.out.all()[index]

    def failure(self, start, end="", timeout=DEADLINE):
        """Waits for a stderr line that begins with `start` and ends with `end`, with the
        system's reason between them; returns it."""
        index = self.err.wait_for(
            lambda l: l.startswith(start) and l.endswith(end) and len(l) > len(start + end),
            timeout, what=f"an error line {start!r}...{end!r}")
        return self.err.all()[index]

    def key(self, keysym):
        x.xdotool("key", keysym)

    def finish(self, timeout=DEADLINE):
        """Waits for the program to end and returns its exit status; a program that does
        not end is killed, and the failure shows what it printed."""
        try:
            returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"solmira.exe still ran after {timeout} s; it printed:\n" +
                                 "\n".join(self.out.all())) from None
        # Once the program has ended, its output ends too, unless a process it started (a
        # debugger that a crash brought up, say) still holds the pipe.
        if not (self.out.wait_closed(DEADLINE) and self.err.wait_closed(DEADLINE)):
            raise AssertionError("the output of solmira.exe stayed open after it ended; it "
                                 "printed on stderr:\n" + "\n".join(self.err.all()))
        crashes = [line for line in self.err.all() if line.startswith("wine: Unhandled")]
        if crashes:
            raise AssertionError("solmira.exe crashed: " + "\n".join(crashes))
        return returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def send_ctrl_c(pid):
    """Sends the program a Ctrl+C as Wine takes it: SIGINT, on which Wine starts a thread
    that calls the console control handlers. Wine starts that thread inside its signal
    handler, which is not safe on a thread interrupted while it holds a lock: sent to the
    process, the signal lands on the busy main thread, and once in about 700 runs on a
    loaded machine the program hung for good there, its main thread waiting on a lock and
    no handler thread started. So the signal goes to one of the program's threads that
    waits idle on a pipe for the Wine server and holds nothing."""
    def idle_thread():
        for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
            try:
                with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                    waiting = f.read()
            except OSError:
                continue
            if int(tid) != pid and "pipe_read" in waiting:
                return int(tid)
        return None
    tid = wait_until(idle_thread, DEADLINE, "a thread of solmira.exe waiting on a pipe")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_TGKILL, pid, tid, signal.SIGINT) != 0:
        raise OSError(ctypes.get_errno(), f"tgkill {pid} {tid} SIGINT")


def sets(app):
    return [line for line in app.journal() if line.startswith("SetMonitorBrightness")]


class WineSensorModeTest(unittest.TestCase):

    def start(self, app, *args, output="pipe", extra_env=None):
        run = SensorRun(app, *args, output=output, extra_env=extra_env)
        self.addCleanup(run.kill)
        return run

    def test_without_a_working_camera_nothing_is_measured_and_esc_ends_it(self):
        cases = [
            # Wine has no camera of its own.
            ("none", None, ["Capture kit: 0 device(s)", "Capture kit: device 0: no such device"],
             None),
            # The reason on stderr, the kit's line on stdout.
            ("in use", "busy\n", ["  0: Solmira Test Camera",
                                  "Capture kit: device 0: in use by another program"],
             "DirectShow: starting the camera: "),
        ]
        for name, camera, expected, failure in cases:
            with self.subTest(camera=name):
                if camera is None:
                    prefix.unregister_camera()
                app = AppFolder(prefix, dxva2=ONE_MONITOR, camera=camera)
                run = self.start(app)
                for text in expected:
                    run.line(text)
                if failure:
                    run.failure(failure, ")")
                window = run.window()
                # Long enough for measurements, which come more than 0.5 s apart, to show.
                time.sleep(1.5)
                x.activate(window)
                run.key("Escape")
                self.assertEqual(run.finish(), 0)
                lines = run.out.all()
                self.assertEqual(lines[:3], BANNER)
                self.assertIn("ESC => quit program", lines)
                self.assertFalse([line for line in lines if "avg=" in line], lines)
                # Without a measurement, neither the monitors nor the tool are touched.
                self.assertEqual(app.journal(), [])
                self.assertEqual(app.tool_calls(0), [])

    def test_ending_while_capturing_stops_the_camera(self):
        def escape(run, window):
            x.activate(window)
            run.key("Escape")

        def ctrl_c(run, window):
            send_ctrl_c(run.proc.pid)

        # The second run without the tool: it is looked for at each change of the
        # brightness, and its absence said once.
        for name, end, tool in (("Esc", escape, "beside"), ("Ctrl+C", ctrl_c, None)):
            with self.subTest(end=name):
                app = AppFolder(prefix, dxva2=ONE_MONITOR, camera=CAMERA, tool=tool)
                run = self.start(app)
                run.line("avg=101; ")
                window = run.window(title=r"Solmira \(.*")
                if tool is None:
                    # The measurement's 39 %, then the wheel's 40 %: two requests.
                    run.wait(lambda: "SetMonitorBrightness 0x501 39" in sets(app), DEADLINE,
                             "39 % set")
                    x.xdotool("mousemove", "--window", window, 80, 60)
                    x.xdotool("click", "4")
                    run.wait(lambda: "SetMonitorBrightness 0x501 40" in sets(app), DEADLINE,
                             "40 % set")
                end(run, window)
                self.assertEqual(run.finish(), 0)
                self.assertEqual([line for line in run.err.all() if line.startswith("shell:")],
                                 [] if tool else [NO_TOOL])
                # The colour comes back on before the camera stops.
                self.assertEqual(app.camera_journal()[-2:], ["SetVideoProcAmp 6 1 1", "Stop"])
                self.assertTrue(run.out.all()[-1].endswith("Capture kit: device 0: stopped"))

    def test_the_fake_camera_drives_the_monitors_and_answers_the_keys(self):
        app = AppFolder(prefix, dxva2=ONE_MONITOR, camera=CAMERA)
        run = self.start(app, output="file")
        run.line("  0: Solmira Test Camera")
        run.line("Capture kit: 1 device(s)")
        # The smallest size; one frame a second is more than the camera allows, so it gets
        # the longest frame time it offers.
        run.line("Capture kit: device 0: capturing at 160x120")
        run.line("Capture kit: device 0: video proc amp property 6 = 0, flags 2")
        self.assertEqual(app.camera_journal()[:3],
                         ["SetFormat 160x120 5000000", "Run", "SetVideoProcAmp 6 0 2"])

        # The mean of all bytes: (250 + 200 + 40 + 10 + 20 + 90) / 6 = 101, and
        # 101 × 100 / 255 = 39 %.
        run.line("avg=101; ")
        run.wait(lambda: "SetMonitorBrightness 0x501 39" in sets(app), DEADLINE, "39 % set")
        self.assertEqual(app.tool_calls(1), ["SetBrightness 39"])
        window = run.window(title=r"Solmira \(.*")
        # The preview shows the frame upright, in its colours, one texel per pixel.
        width, height, rows = x.pixels(window)
        self.assertEqual((width, height), (160, 120))
        self.assertEqual({p for row in rows[:60] for p in row}, {(250, 200, 40)})
        self.assertEqual({p for row in rows[60:] for p in row}, {(10, 20, 90)})
        x.activate(window)

        def camera(line):
            run.wait(lambda: line in app.camera_journal(), DEADLINE, f"camera journal {line!r}")

        run.key("5")  # white balance to 12 %: 2800 + 444, to a multiple of 10
        camera("SetVideoProcAmp 7 3240 2")
        run.key("2")  # exposure to 90 %: -13 + 10.8, toward 0
        camera("SetCameraControl 4 -2 2")
        run.key("r")
        run.line("Capture kit: device 0: restarted at 160x120")
        self.assertEqual(app.camera_journal().count("Run"), 2)
        # The settings run on a thread of their own; the fake camera has no pages.
        run.key("s")
        run.failure("DirectShow: asking the camera for its property pages: ", " (0x80004002)")
        x.xdotool("mousemove", "--window", window, 80, 60)
        x.xdotool("click", "4")
        run.wait(lambda: "SetMonitorBrightness 0x501 40" in sets(app), DEADLINE, "40 % set")
        run.key("q")
        run.line("Capture kit: device 0: stopped")
        # What the kit changed is put back before the camera stops.
        self.assertEqual(app.camera_journal()[-4:], [
            "SetVideoProcAmp 6 1 1", "SetVideoProcAmp 7 4600 1", "SetCameraControl 4 -6 1",
            "Stop"])
        run.key("Escape")
        self.assertEqual(run.finish(), 0)
        self.assertIn("ESC => quit program", run.out.all())

    def test_a_killed_run_leaves_a_record_that_the_next_run_puts_back(self):
        def records():
            return glob.glob(os.path.join(prefix.env["WINEPREFIX"], "drive_c", "users", "*",
                                          "AppData", "Local", "Solmira", "camera-*"))

        # The prefix is the other tests' too: no record may be left for them.
        self.addCleanup(lambda: [os.remove(r) for r in records()])
        app = AppFolder(prefix, dxva2=ONE_MONITOR, camera=CAMERA)
        run = self.start(app)
        run.line("avg=101; ")
        self.assertEqual(len(records()), 1)
        x.activate(run.window(title=r"Solmira \(.*"))
        run.key("5")
        run.wait(lambda: "SetVideoProcAmp 7 3240 2" in app.camera_journal(), DEADLINE,
                 "the white balance set")
        run.kill()
        # The fake camera starts as it is configured; what the record holds goes back on
        # it before the program changes it again.
        before = len(app.camera_journal())
        again = self.start(app)
        again.line("Capture kit: device 0: put back the settings a former run left changed")
        again.line("avg=101; ")
        send_ctrl_c(again.proc.pid)
        self.assertEqual(again.finish(), 0)
        journal = app.camera_journal()[before:]
        run_at = journal.index("Run")
        self.assertEqual(sorted(journal[run_at + 1:run_at + 4]),
                         ["SetCameraControl 4 -6 1", "SetVideoProcAmp 6 1 1",
                          "SetVideoProcAmp 7 4600 1"])
        self.assertEqual(journal[run_at + 4], "SetVideoProcAmp 6 0 2")
        self.assertEqual(journal[-2:], ["SetVideoProcAmp 6 1 1", "Stop"])
        self.assertEqual(records(), [])

    def test_hidden_preview_is_reached_through_the_notification_area_icon(self):
        app = AppFolder(prefix, dxva2=ONE_MONITOR, camera=CAMERA)
        settings = os.path.join(app.path, "solmira.toml")
        with open(settings, "w") as f:
            f.write('preview = "hidden"\n')
        run = self.start(app, extra_env={"SOLMIRA_CONFIG": windows_path(settings)})
        run.wait(lambda: "SetMonitorBrightness 0x501 39" in sets(app), DEADLINE, "39 % set")
        time.sleep(1.5)  # more measurements, none of them shown
        shown = x.run("xdotool", "search", "--onlyvisible", "--name", r"^(GLFW Window|Solmira \()",
                      check=False)
        self.assertEqual(shown.split(), [])

        def choose(key):
            probe = subprocess.run(
                [prefix.wine, os.environ["SOLMIRA_TRAY_PROBE_EXE"], "SolmiraTray", key],
                env=x.env(app.env()), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                timeout=DEADLINE)
            self.assertEqual(probe.stdout.splitlines(), ["menu", f"chose {key}"], probe.stderr)

        choose("s")  # Show preview: on the screen, and drawn at the next measurement
        window = run.window(title=r"Solmira \(.*")
        choose("h")  # Hide preview
        run.wait(lambda: window not in x.run("xdotool", "search", "--onlyvisible", "--name",
                                             r"^Solmira \(", check=False).split(),
                 DEADLINE, "the window hidden again")
        choose("q")  # Quit: the end Esc gives, the camera put back
        self.assertEqual(run.finish(), 0)
        self.assertEqual(app.camera_journal()[-2:], ["SetVideoProcAmp 6 1 1", "Stop"])
        self.assertNotIn("ESC => quit program", run.out.all())
        # The icon went into the notification area without a complaint.
        self.assertEqual([l for l in run.err.all() if l.startswith("window:")], [])


if __name__ == "__main__":
    unittest.main()
