"""Sensor mode of the sim program in a real X server: start-up, measurements driving the
monitors, the wheel, the camera keys, Esc, minimise, resize, close, the preview and the
title; and a display or a camera that is not there."""

import os
import re
import signal
import subprocess
import time
import unittest

from harness import DEADLINE, Lines, Sandbox, XServerTestCase, sim_exe, wait_exit, wait_until

BANNER = "Solmira - webcam ambient light sensor for monitor brightness"
USAGE = "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]"
DEFAULT_TITLE = "GLFW Window"
TOP, BOTTOM = (250, 200, 40), (10, 20, 90)  # a bright top half over a dark one
TITLE = re.compile(r"Solmira \((\d+\.\d) FPS\); (\d+)$")

MONITOR = {"handle": 65537, "physical": [
    {"handle": 1281, "description": "Sim Panel", "min": 0, "current": 30, "max": 100}]}


def camera(frames=None, **more):
    spec = {"name": "Sim Camera", "sizes": [[640, 480], [160, 120]], "fps": 10,
            "frames": frames or [{"at": 0, "value": 128}],
            "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1},
                             "7": {"min": 0, "max": 100, "delta": 10}},
            "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1}}}
    spec.update(more)
    return spec


def scenario(*cameras):
    return {"displays": [MONITOR], "cameras": list(cameras)}


def write_ppm(path, width, height, pixel):
    """A binary PPM whose pixel at (x, y), y counted from the top, is pixel(x, y)."""
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(bytes(c for y in range(height) for x in range(width) for c in pixel(x, y)))


class Program:
    """solmira-sim in sensor mode on the test's X server."""

    def __init__(self, x, box, *args, env=None):
        self.x = x
        self.box = box
        self.started = time.monotonic()
        self.stderr_path = os.path.join(box.path, "stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            self.proc = subprocess.Popen([sim_exe(), *args], env=env or x.env(box.env()),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=stderr, text=True)
        # Read as it comes, with a last line not yet ended: a measurement that sets
        # nothing writes "avg=N; " with no line break.
        self.out = Lines(self.proc.stdout, partial=True)
        self.window = None

    def printed(self):
        """What the program printed so far, for a failure that it ended too soon."""
        return f"{self.out.text()}\nstderr:\n{self.stderr()}"

    def wait(self, condition, timeout=DEADLINE, what="condition"):
        """wait_until that fails at once, with what it printed, if the program ends."""
        return wait_until(condition, timeout, what, self.proc, self.printed)

    def shown(self):
        self.window = self.x.window_of(self.proc.pid, proc=self.proc, output=self.printed)
        return self

    def brightness(self):
        """The values set on the monitor, in order."""
        return [int(l.split()[2]) for l in self.box.journal()
                if l.startswith("SetMonitorBrightness 0x501 ")]

    def wait_brightness(self, count, timeout=DEADLINE):
        return self.wait(lambda: len(self.brightness()) >= count and self.brightness(),
                         timeout, f"{count} brightness settings")

    def wait_journal(self, line, timeout=DEADLINE):
        self.wait(lambda: line in self.box.journal(), timeout, f"journal line {line!r}")

    def title(self):
        return self.x.window_name(self.window)

    def wait_title(self, other_than=DEFAULT_TITLE, timeout=DEADLINE):
        """Waits for a drawn title other than `other_than`; returns (rate, passes)."""
        def drawn():
            title = self.title()
            return title != other_than and TITLE.match(title)
        match = self.wait(drawn, timeout, "a new title")
        return float(match.group(1)), int(match.group(2))

    def key(self, *keysyms):
        self.x.xdotool("key", *keysyms)

    def wheel(self, button, clicks=1):
        self.x.xdotool("mousemove", "--window", self.window, 80, 60)
        for _ in range(clicks):
            self.x.xdotool("click", button)

    def finish(self, timeout=DEADLINE):
        """Waits for the program to end; returns its output from its banner on."""
        wait_exit(self.proc, timeout, "solmira-sim")
        if not self.out.wait_closed():
            raise AssertionError("the output of solmira-sim stayed open after it ended")
        self.proc.stdout.close()
        text = "\n".join(self.out.all())
        return text[text.index(BANNER):]

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class SensorModeTest(XServerTestCase):
    def setUp(self):
        self.boxes = []
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.kill()
        for box in self.boxes:
            box.cleanup()

    def start(self, scenario_, *args):
        box = Sandbox(scenario_)
        self.boxes.append(box)
        program = Program(self.x, box, *args)
        self.programs.append(program)
        return program.shown()

    def test_start_up_measurements_and_esc(self):
        program = self.start(scenario(camera([{"at": 0, "value": 128}, {"at": 2, "value": 20}])))
        self.assertEqual(program.title(), DEFAULT_TITLE)
        # The first measurement needs the clock past 0.5 s; then the light goes down.
        self.assertEqual(program.wait_brightness(1), [50])
        self.assertGreater(time.monotonic() - program.started, 0.5)
        self.assertEqual(program.wait_brightness(2), [50, 7])
        rate, passes = program.wait_title()
        self.assertLessEqual(rate, 2.0)
        self.assertGreater(passes, 1)
        program.key("Escape")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)

        lines = output.split("\n")
        self.assertEqual(lines[:6], [
            BANNER, USAGE, "mousewheelfun(0)", "", "m_brightness=-1; m_shift=0",
            "windowsizefun(160, 120)"])
        # The camera is set up after the callbacks are registered, and measured after that.
        self.assertIn("Capture kit", lines[6])
        self.assertNotIn("avg=", "\n".join(lines[:7]))
        self.assertIn("avg=128; ", output)
        self.assertIn("avg=20; ", output)
        self.assertEqual(output.count("ESC => quit program\n"), 1)
        self.assertGreater(output.index("ESC => quit program"), output.rindex("avg="))
        journal = program.box.journal()
        self.assertEqual(journal[0], "Setup 0 160x120")
        self.assertEqual(journal[-1], "Stop 0")  # the camera is released at exit

    def test_titles_show_rate_and_passes(self):
        program = self.start(scenario(camera()))
        first_title = program.title()
        rate, passes = program.wait_title()
        seen_at = time.monotonic()
        # Each pass that does not draw sleeps 33 ms, so passes can't outrun the clock.
        self.assertLessEqual(passes, (seen_at - program.started) / 0.033 + 2)
        rate2, passes2 = program.wait_title(other_than=program.title())
        self.assertGreater(passes2, passes)
        self.assertLessEqual(passes2 - passes, (time.monotonic() - seen_at) / 0.033 + 2)
        self.assertTrue(0.3 < rate2 <= 2.0, rate2)
        self.assertEqual(first_title, DEFAULT_TITLE)

    def test_software_renderer_draws_inline_unless_the_user_chose(self):
        # Under Xvfb, OpenGL is Mesa's llvmpipe: its rasteriser threads are named
        # "llvmpipe-<n>". The user's own LP_NUM_THREADS is kept.
        def renderer_threads(user_setting):
            box = Sandbox(scenario(camera()))
            self.boxes.append(box)
            env = self.x.env(box.env())
            env.pop("LP_NUM_THREADS", None)
            if user_setting is not None:
                env["LP_NUM_THREADS"] = user_setting
            program = Program(self.x, box, env=env)
            self.programs.append(program)
            program.shown()
            program.wait_title()  # the preview drawn at least once
            names = []
            for task in os.listdir(f"/proc/{program.proc.pid}/task"):
                try:
                    with open(f"/proc/{program.proc.pid}/task/{task}/comm") as f:
                        names.append(f.read().strip())
                except FileNotFoundError:
                    pass
            program.kill()
            return [n for n in names if n.startswith("llvmpipe")]

        self.assertEqual(len(renderer_threads("2")), 2)
        self.assertEqual(renderer_threads(None), [])

    def test_wheel_moves_offset_and_brightness_at_once(self):
        # One frame only: every change after the first measurement is the wheel's own.
        program = self.start(scenario(camera(fps=0.1)))
        self.assertEqual(program.wait_brightness(1), [50])
        program.wheel(4, 2)
        self.assertEqual(program.wait_brightness(3), [50, 51, 52])
        program.wheel(5, 3)
        self.assertEqual(program.wait_brightness(6), [50, 51, 52, 51, 50, 49])
        program.key("Escape")
        output = program.finish()
        self.assertEqual(output.count("avg="), 1)
        for position, shift, before in [(1, 1, 50), (2, 2, 51), (1, 1, 52), (0, 0, 51),
                                        (-1, -1, 50)]:
            self.assertIn(f"mousewheelfun({position})\n\nm_brightness={before}; "
                          f"m_shift={shift}\n", output)

    def test_sideways_scrolling_is_no_wheel_event(self):
        program = self.start(scenario(camera(fps=0.1)))
        self.assertEqual(program.wait_brightness(1), [50])
        # Buttons 6 and 7 scroll left and right; the one notch up after them is the mark
        # that they have all been handled.
        for button in (6, 7, 6, 7, 7):
            program.wheel(button)
        program.wheel(4)
        self.assertEqual(program.wait_brightness(2), [50, 51])
        program.key("Escape")
        output = program.finish()
        self.assertEqual(output.count("mousewheelfun("), 2, output)
        self.assertIn("mousewheelfun(0)\n", output)
        self.assertIn("mousewheelfun(1)\n\nm_brightness=50; m_shift=1\n", output)

    def test_undocking_gives_the_panel_its_own_maximum(self):
        # The DELL (maximum 100) is undocked 3 s after the program's start; a wheel notch
        # after that makes a request, and the panel (maximum 19393), first now, is set with
        # its own maximum, read once more.
        undocked_at = 3.0
        dell = {"handle": 65537, "until": undocked_at, "physical": [
            {"handle": 1281, "description": "DELL U2720Q", "current": 30, "max": 100}]}
        panel = {"handle": 65538, "physical": [
            {"handle": 1282, "description": "Panel", "current": 900, "max": 19393}]}
        program = self.start({"displays": [dell, panel], "cameras": [camera(fps=0.1)]})
        sets = lambda: [l for l in program.box.journal() if l.startswith("SetMonitorBrightness")]
        program.wait(lambda: len(sets()) >= 2, 15, "the first request")
        # The monitors' clock starts before the first request, which was in the journal by
        # now: from now on the undock is at most `undocked_at` away, and nothing the
        # program does shows it before a request.
        time.sleep(undocked_at)
        program.wheel(4)
        program.wait(lambda: len(sets()) >= 3, 15, "the request after the undock")
        program.key("Escape")
        output = program.finish()
        self.assertEqual(sets(), ["SetMonitorBrightness 0x501 50",
                                  "SetMonitorBrightness 0x502 9696",
                                  "SetMonitorBrightness 0x502 9890"])
        self.assertEqual(output.count("Brightness: "), 3, output)

    def test_camera_keys_reach_the_camera(self):
        program = self.start(scenario(camera()))
        program.wait_brightness(1)
        steps = [
            (["1"], "SetCameraControl 0 4 -11 2"),
            (["2"], "SetCameraControl 0 4 -2 2"),
            (["KP_1"], "SetCameraControl 0 4 -11 2"),  # a keypad digit is its digit
            (["KP_2"], "SetCameraControl 0 4 -2 2"),
            (["5"], "SetVideoProcAmp 0 7 10 2"),
            (["6"], "SetVideoProcAmp 0 7 90 2"),
            (["KP_5"], "SetVideoProcAmp 0 7 10 2"),
            (["KP_6"], "SetVideoProcAmp 0 7 90 2"),
            (["s"], "SettingsDialog 0"),
            (["shift+r"], "Restart 0"),
            (["q"], "Stop 0"),
        ]
        for keysyms, line in steps:
            with self.subTest(keys=keysyms):
                before = len(program.box.journal())
                program.key(*keysyms)
                program.wait(lambda: line in program.box.journal()[before:], DEADLINE, line)
        # After the stop: no measurement, and a restart does nothing.
        count = len(program.brightness())
        program.key("r", "KP_3", "Escape")
        program.finish()
        journal = program.box.journal()
        after_stop = journal[journal.index("Stop 0") + 1:]
        self.assertNotIn("Restart 0", after_stop)
        self.assertFalse([l for l in after_stop if l.startswith(("SetCameraControl",
                                                                   "SetMonitorBrightness"))])
        self.assertEqual(len(program.brightness()), count)

    def test_keys_without_a_camera_action_do_nothing(self):
        program = self.start(scenario(camera()))
        program.wait_brightness(1)
        before = len(program.box.journal())
        # Keypad 3, 4, 7 and 8 carry codes whose low 8 bits are those of '1', '2', '5' and
        # '6'; they act as the digits 3, 4, 7 and 8, which do nothing.
        program.key("KP_3", "KP_4", "KP_7", "KP_8", "3", "w", "F1", "Up", "space", "Escape")
        program.finish()
        after = program.box.journal()[before:]
        self.assertFalse([l for l in after if l.startswith(
            ("SetCameraControl", "SetVideoProcAmp 0 7", "Restart", "SettingsDialog"))], after)
        self.assertEqual(after.count("Stop 0"), 1)  # the kit's release at exit
        self.assertEqual(after[-1], "Stop 0")

    def test_held_key_acts_once(self):
        program = self.start(scenario(camera()))
        program.wait_brightness(1)
        program.x.xdotool("keydown", "1")
        program.wait_journal("SetCameraControl 0 4 -11 2")
        held_until = time.monotonic() + 1.5  # well past the server's repeat delay
        while time.monotonic() < held_until:
            time.sleep(0.05)
        program.x.xdotool("keyup", "1")
        program.key("Escape")
        program.finish()
        self.assertEqual(program.box.journal().count("SetCameraControl 0 4 -11 2"), 1)

    def test_minimise_and_restore(self):
        frames = [{"at": t * 0.6, "value": v} for t, v in enumerate([128, 20, 200, 60] * 8)]
        program = self.start(scenario(camera(frames)))
        program.wait_title()
        self.x.xdotool("windowminimize", "--sync", program.window)
        program.out.wait_for("windowsizefun(0, 0)")
        frozen = program.title()
        count = len(program.brightness())
        # Measurements and brightness changes go on; the title stays.
        program.wait_brightness(count + 2)
        self.assertEqual(program.title(), frozen)
        self.x.activate(program.window)
        program.out.wait_for("windowsizefun(160, 120)")
        program.wait_title(other_than=frozen)
        program.key("Escape")
        output = program.finish()
        self.assertIn("windowsizefun(160, 120)\n", output[output.index("windowsizefun(0, 0)"):])

    def test_resize_and_preview_upright(self):
        box = Sandbox(None)
        self.boxes.append(box)
        image = os.path.join(box.path, "top-bright.ppm")
        write_ppm(image, 160, 120, lambda x, y: TOP if y < 60 else BOTTOM)
        program = self.start(scenario(camera(image=image)))
        program.wait_title()
        width, height, rows = self.x.pixels(program.window)
        self.assertEqual((width, height), (160, 120))
        self.assertEqual({rows[y][x] for y in range(0, 58) for x in range(160)}, {TOP})
        self.assertEqual({rows[y][x] for y in range(62, 120) for x in range(160)}, {BOTTOM})

        # A larger window: the frame keeps its size at the lower left, still upright.
        self.x.xdotool("windowsize", "--sync", program.window, 320, 240)
        program.out.wait_for("windowsizefun(320, 240)")
        program.wait_title(other_than=program.title())
        width, height, rows = self.x.pixels(program.window)
        self.assertEqual((width, height), (320, 240))
        self.assertEqual({rows[y][x] for y in range(122, 178) for x in range(158)}, {TOP})
        self.assertEqual({rows[y][x] for y in range(182, 240) for x in range(158)}, {BOTTOM})
        self.assertEqual({rows[y][x] for y in range(0, 118) for x in range(320)}, {(0, 0, 0)})
        self.assertEqual({rows[y][x] for y in range(240) for x in range(162, 320)}, {(0, 0, 0)})
        program.key("Escape")
        program.finish()

    def test_close_request_ends_cleanly(self):
        program = self.start(scenario(camera()))
        program.wait_brightness(1)
        self.x.activate(program.window)
        program.key("alt+F4")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertNotIn("ESC", output)
        self.assertEqual(program.box.journal()[-1], "Stop 0")

    def test_stop_signals_end_cleanly(self):
        for signal_ in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal_.name):
                colour_on = camera()
                colour_on["videoProcAmp"]["6"]["value"] = 1
                program = self.start(scenario(colour_on))
                program.wait_brightness(1)
                program.proc.send_signal(signal_)
                output = program.finish()
                self.assertEqual(program.proc.returncode, 0)
                self.assertNotIn("ESC", output)
                # The colour switched off at set-up is switched back on, then the camera
                # is stopped.
                journal = program.box.journal()
                self.assertIn("SetVideoProcAmp 0 6 0 2", journal)
                self.assertEqual(journal[-2:], ["SetVideoProcAmp 0 6 1 2", "Stop 0"])

    def test_camera_missing_or_busy(self):
        cases = [("no such camera", scenario(camera()), ["5"]),
                 ("busy", scenario(camera(busy=True)), []),
                 ("no camera at all", scenario(), [])]
        for name, scenario_, args in cases:
            with self.subTest(name):
                program = self.start(scenario_, *args)
                # The wheel line is flushed after set-up: the loop is running by then.
                program.wheel(4)
                program.out.wait_for("mousewheelfun(1)")
                time.sleep(1.5)  # three times the measurement interval, to see nothing come
                self.assertEqual(program.title(), DEFAULT_TITLE)
                width, height, rows = self.x.pixels(program.window)
                self.assertEqual({p for row in rows for p in row}, {(0, 0, 0)})
                program.key("Escape")
                output = program.finish()
                self.assertEqual(program.proc.returncode, 0)
                self.assertNotIn("avg=", output)
                self.assertEqual(program.brightness(), [])


class NoDisplayTest(unittest.TestCase):
    def test_no_display_ends_after_banner_and_usage(self):
        box = Sandbox(scenario(camera()))
        try:
            env = {k: v for k, v in box.env().items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            # Near misses of the program's words are sensor mode too, as every one argument.
            for args in ([], ["0"], ["a", "b", "c"], ["-1"], ["--"], ["-x"], ["--helpme"],
                         ["-H"], ["--help", "--list", "-V"]):
                with self.subTest(args=args):
                    run = subprocess.run([sim_exe(), *args], env=env, capture_output=True,
                                         text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
                    self.assertEqual(run.returncode, 0)
                    self.assertEqual(run.stdout[run.stdout.index(BANNER):],
                                     BANNER + "\n" + USAGE + "\n")
                    # One line says why; nothing that needs the display is tried.
                    self.assertRegex(run.stderr,
                                     r"\Awindow: no display could be opened: [^\n]+\n\Z")
                    self.assertEqual(box.journal(), [])  # the camera was never set up
            # Started where no login session's runtime folder is set (a root shell, cron,
            # su, xvfb-run's children), with or without a Wayland name: still one line.
            bare = {k: v for k, v in env.items() if k != "XDG_RUNTIME_DIR"}
            for extra in ({}, {"WAYLAND_DISPLAY": "wayland-0"}):
                with self.subTest(environment=extra or "no XDG_RUNTIME_DIR"):
                    run = subprocess.run([sim_exe()], env={**bare, **extra}, capture_output=True,
                                         text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
                    self.assertEqual(run.returncode, 0)
                    self.assertRegex(run.stderr,
                                     r"\Awindow: no display could be opened: [^\n]+\n\Z")
                    self.assertEqual(box.journal(), [])
        finally:
            box.cleanup()


if __name__ == "__main__":
    unittest.main()
