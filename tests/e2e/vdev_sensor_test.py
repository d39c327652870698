"""The real Linux program in sensor mode on virtual devices, in a real X server: libv4l2
streams from a virtual UVC webcam (YUYV, or MJPEG that libv4lconvert decodes), the real
libddcutil sets a virtual DDC/CI monitor, the panel is a virtual backlight
(solmira-vdev). Measurements following the light, the camera keys reaching the camera's
controls, the camera put back on every way of ending, a busy camera and one unplugged."""

import copy
import json
import os
import random
import re
import signal
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (DEADLINE, Lines, Sandbox, XServerTestCase, as_nobody,
                     skip_unless_vdev_runs, wait_exit, wait_until)

BANNER = "Solmira - webcam ambient light sensor for monitor brightness"
USAGE = "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]"

DELL = {"card": 0, "name": "DP-1", "status": "connected",
        "edid": {"manufacturer": "DEL", "product": 41234, "name": "DELL U2720Q"},
        "ddc": {"vcp": {"16": {"current": 30, "max": 100}}, "replyDelayMs": 40}}
PANEL = {"card": 0, "name": "eDP-1", "status": "connected",
         "edid": {"manufacturer": "BOE", "product": 2282, "name": ""},
         "backlight": {"name": "intel_backlight", "max": 19393, "current": 9000}}
CAMERA = {"index": 0, "name": "Virtual Camera", "formats": ["YUYV", "MJPG"],
          "sizes": [[640, 480], [320, 240], [160, 120]], "fps": [30, 15, 5],
          "frames": [{"at": 0, "value": 128}],
          "controls": {
              "exposure_auto": 3,
              "exposure_absolute": {"min": 3, "max": 2047, "step": 1, "value": 250},
              "white_balance_temperature_auto": 1,
              "white_balance_temperature": {"min": 2800, "max": 6500, "step": 10,
                                            "value": 4600},
              "saturation": {"min": 0, "max": 100, "step": 1, "value": 60}}}

# What putting the camera back writes after the four camera keys: the colour, exposure's
# value while it is still manual and then its auto mode, the same for white balance.
PUT_BACK = ["video0 ctrl saturation 60",
            "video0 ctrl exposure_absolute 250", "video0 ctrl exposure_auto 3",
            "video0 ctrl white_balance_temperature 4600",
            "video0 ctrl white_balance_temperature_auto 1",
            "video0 streamoff", "video0 close"]

# What putting the camera back writes when no key changed it: the colour.
COLOUR_PUT_BACK = ["video0 ctrl saturation 60", "video0 streamoff", "video0 close"]


def devices(**camera_changes):
    camera = copy.deepcopy(CAMERA)
    camera.update(camera_changes)
    return {"connectors": [DELL, PANEL], "cameras": [camera]}


class Program:
    """solmira in sensor mode under solmira-vdev, on the test's X server."""

    def __init__(self, x, devices_, wrap=(), files=None, not_root=False):
        """`files`: name -> bytes, written beside devices.json (images its steps name);
        `not_root`: run as a user who is not root (nobody, when the test runs as root)."""
        self.x = x
        self.box = Sandbox()
        for name, data in (files or {}).items():
            with open(os.path.join(self.box.path, name), "wb") as f:
                f.write(data)
        path = os.path.join(self.box.path, "devices.json")
        with open(path, "w") as f:
            json.dump(devices_, f)
        self.stderr_path = os.path.join(self.box.path, "stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            prefix = []
            if not_root:
                try:
                    prefix = as_nobody(self.box, (os.environ["SOLMIRA_VDEV"],
                                                  os.environ["SOLMIRA_EXE"]))
                except unittest.SkipTest:
                    self.box.cleanup()
                    raise
            self.proc = subprocess.Popen(
                [*prefix, os.environ["SOLMIRA_VDEV"], path, "--journal", self.box.journal_path,
                 "--",
                 *wrap, os.environ["SOLMIRA_EXE"]],
                env=x.env(self.box.env()), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=stderr, text=True)
        self.out = Lines(self.proc.stdout)
        self.window = None

    def program_pid(self):
        def child():
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    pids = f.read().split()
            except OSError:
                return None
            return int(pids[0]) if pids else None
        return self.wait(child, what="the program under solmira-vdev")

    def printed(self):
        """What the program printed so far, for a failure that it ended too soon."""
        return "\n".join(self.out.all()) + "\nstderr:\n" + self.stderr()

    def wait(self, condition, timeout=DEADLINE, what="condition"):
        """wait_until that fails at once, with what it printed, if solmira-vdev ends."""
        return wait_until(condition, timeout, what, self.proc, self.printed)

    def shown(self):
        self.window = self.x.window_of(self.program_pid(), proc=self.proc, output=self.printed)
        self.x.activate(self.window, proc=self.proc, output=self.printed)
        return self

    def journal(self):
        return self.box.journal()

    def wait_journal(self, line, after=0):
        self.wait(lambda: line in self.journal()[after:], what=f"journal line {line!r}")

    def sets(self):
        return [l for l in self.journal() if "setvcp" in l or l.startswith("backlight")]

    def key(self, *keysyms):
        self.x.xdotool("key", *keysyms)

    def finish(self):
        wait_exit(self.proc, what="the program under solmira-vdev")
        self.out.wait_closed()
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
        self.box.cleanup()


# The camera's own value of each control it has.
OWN_CONTROLS = {name: (control["value"] if isinstance(control, dict) else control)
                for name, control in CAMERA["controls"].items()}


def last_controls(journal):
    """The last value written to each control of video0."""
    last = {}
    for line in journal:
        words = line.split()
        if len(words) == 4 and words[:2] == ["video0", "ctrl"]:
            last[words[2]] = int(words[3])
    return last


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids = f.read().split()
    except OSError:
        return None
    return int(pids[0]) if pids else None


def luma(r, g, b):
    """The grey a camera with its colour off makes of a pixel (JFIF's BT.601 luma)."""
    return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16


class VirtualDevicesSensorModeTest(XServerTestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])
        super().setUpClass()

    def start(self, devices_, files=None):
        program = Program(self.x, devices_, files=files)
        self.addCleanup(program.kill)
        return program.shown()

    def test_the_preview_and_the_average_are_those_of_the_image_grey(self):
        # 20 x 15 pixels of random colours, each 8 x 8 pixels in the 160 x 120 frame: every
        # block of the JPEG one grey, which its coding keeps exactly.
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        width, height = 20, 15
        pixels = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(width * height)]
        ppm = b"P6\n%d %d\n255\n" % (width, height) + bytes(c for p in pixels for c in p)
        # Scaled by nearest neighbour, each pixel taking the image's under its centre;
        # grey, with the colour off.
        grey = [[luma(*pixels[(2 * y + 1) * height // 240 * width + (2 * x + 1) * width // 320])
                 for x in range(160)] for y in range(120)]
        expected = [[(g, g, g) for g in row] for row in grey]
        average = sum(map(sum, grey)) // (160 * 120)
        for fourcc, huffman in (("YUYV", True), ("MJPG", False)):
            with self.subTest(fourcc, huffman=huffman, seed=seed):
                # A path relative to the folder of devices.json.
                program = self.start(devices(formats=[fourcc], huffman=huffman,
                                             frames=[{"at": 0, "image": "frame.ppm"}]),
                                     files={"frame.ppm": ppm})
                program.wait(program.sets, what="a measurement")
                shot = []

                def preview_upright():
                    shot[:] = [self.x.pixels(program.window)]
                    return shot[0][2] == expected
                try:
                    program.wait(preview_upright, timeout=20, what="the image in the preview")
                except AssertionError:
                    width_, height_, rows = shot[0]
                    self.assertEqual((width_, height_), (160, 120))
                    wrong = [(x, y, rows[y][x], expected[y][x]) for y in range(120)
                             for x in range(160) if rows[y][x] != expected[y][x]]
                    self.fail(f"{len(wrong)} pixels of the preview differ, the first "
                              f"(x, y, shown, expected): {wrong[:5]}")
                program.key("Escape")
                output = program.finish()
                self.assertEqual(program.proc.returncode, 0)
                self.assertIn(f"video0 streamon 160x120 {fourcc} 5", program.journal())
                # Every measurement is the exact mean of the image's grey.
                self.assertEqual(set(re.findall(r"avg=(\d+); ", output)), {str(average)})

    def test_measurements_follow_the_light_with_either_format(self):
        for fourcc in ("YUYV", "MJPG"):
            with self.subTest(fourcc):
                # The first measurement comes about 1 s after the start; the light goes
                # down 1.5 s after that.
                program = self.start(devices(formats=[fourcc], frames=[
                    {"at": 0, "value": 128}, {"at": 2.5, "value": 20}]))
                # A grey of 128 is 50 %, a grey of 20 is 7 %, on both monitors.
                program.wait(lambda: len(program.sets()) >= 4, what="two measurements")
                self.assertEqual(program.sets()[:4], [
                    "i2c-3 setvcp 0x10 50", "backlight intel_backlight 9696",
                    "i2c-3 setvcp 0x10 7", "backlight intel_backlight 1357"])
                program.key("Escape")
                output = program.finish()
                self.assertEqual(program.proc.returncode, 0)
                self.assertIn("avg=128; ", output)
                self.assertIn("avg=20; ", output)
                journal = program.journal()
                # The smallest size, the rate nearest one frame a second, colour off; and
                # at the end the colour back on and the camera released.
                self.assertIn(f"video0 streamon 160x120 {fourcc} 5", journal)
                self.assertLess(journal.index("video0 ctrl saturation 0"),
                                journal.index("i2c-3 setvcp 0x10 50"))
                self.assertEqual(journal[-3:], ["video0 ctrl saturation 60",
                                                "video0 streamoff", "video0 close"])

    def test_camera_keys_reach_the_controls_and_q_puts_the_camera_back(self):
        program = self.start(devices())
        program.wait_journal("i2c-3 setvcp 0x10 50")
        steps = [
            ("1", ["video0 ctrl exposure_auto 1", "video0 ctrl exposure_absolute 207"]),
            ("2", ["video0 ctrl exposure_absolute 1842"]),
            ("5", ["video0 ctrl white_balance_temperature_auto 0",
                   "video0 ctrl white_balance_temperature 3240"]),
            ("6", ["video0 ctrl white_balance_temperature 6060"]),
            ("shift+r", ["video0 streamoff", "video0 close",
                         "video0 streamon 160x120 YUYV 5"]),
            ("shift+s", []),
            ("shift+q", PUT_BACK),
        ]
        for key, lines in steps:
            with self.subTest(key=key):
                before = len(program.journal())
                program.key(key)
                # 'S' writes no control: the keys after it show it was taken.
                if lines:
                    program.wait_journal(lines[-1], before)
                self.assertEqual([l for l in program.journal()[before:]
                                  if not l.startswith(("i2c-", "backlight"))], lines)
        # After the stop nothing reaches the camera, and Esc ends the program.
        before = len(program.journal())
        program.key("shift+r", "1", "Escape")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertEqual(program.journal()[before:], [])
        self.assertIn("v4l2: /dev/video0 (Virtual Camera): controls\n"
                      "  Saturation: 0..100 step 1, default 60, value 0\n", output)

    def test_sigterm_puts_back_what_the_keys_changed(self):
        program = self.start(devices())
        program.wait_journal("i2c-3 setvcp 0x10 50")
        for key in ("1", "5"):
            before = len(program.journal())
            program.key(key)
            program.wait(lambda: any(l.startswith("video0 ctrl")
                                     for l in program.journal()[before:]),
                         what=f"key {key} reaching the camera")
        program.proc.send_signal(signal.SIGTERM)
        program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertEqual(program.journal()[-7:], [
            "video0 ctrl saturation 60",
            "video0 ctrl exposure_absolute 250", "video0 ctrl exposure_auto 3",
            "video0 ctrl white_balance_temperature 4600",
            "video0 ctrl white_balance_temperature_auto 1",
            "video0 streamoff", "video0 close"])

    def test_a_busy_camera_never_drives_the_monitors(self):
        program = self.start(devices(busy=True))
        program.wait(lambda: "Device or resource busy" in program.stderr(),
                     what="the camera found busy")
        time.sleep(1.5)  # time for measurements, were there any
        program.key("Escape")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertIn("Capture kit: device 0: in use by another program", output)
        self.assertEqual(program.sets(), [])
        self.assertNotIn("video0 streamon", " ".join(program.journal()))

    def test_a_camera_the_user_may_not_open_says_so_once_and_what_to_do(self):
        # /dev/video0 belongs to root and the video group, which the user is not in: the
        # device's own reason with the remedy, and no line after it that says the camera
        # is not there.
        program = Program(self.x, devices(permission="denied"), not_root=True)
        self.addCleanup(program.kill)
        program.wait(lambda: any(l.startswith("Capture kit: device 0: ")
                                 for l in program.out.all()), what="the camera's set-up")
        os.kill(program.program_pid(), signal.SIGTERM)
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertEqual(program.stderr().splitlines().count(
            "v4l2: /dev/video0: open: Permission denied: add yourself to the video group and "
            "log in again"), 1, program.stderr())
        self.assertIn("Capture kit: device 0: could not be opened", output)
        self.assertNotIn("no such device", output)
        self.assertEqual(program.sets(), [])

    def test_a_camera_unplugged_mid_run_stops_the_measurements(self):
        program = self.start(devices(frames=[{"at": 0, "value": 128}, {"at": 2.5, "value": 20},
                                             {"at": 4.5, "unplug": True}]))
        program.wait(lambda: "i2c-3 setvcp 0x10 7" in program.journal(), what="the second level")
        program.wait(lambda: "poll" in program.stderr(), what="the camera's loss reported")
        sets = program.sets()
        time.sleep(1.5)
        self.assertEqual(program.sets(), sets)
        program.key("Escape")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertIn("ESC => quit program", output)
        self.assertEqual(program.journal()[-1], "video0 close")

    def test_two_stop_signals_at_random_moments_put_the_camera_back(self):
        pairs = [(signal.SIGHUP, signal.SIGHUP), (signal.SIGTERM, signal.SIGTERM),
                 (signal.SIGINT, signal.SIGTERM)]
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        runs = [(first, second, rng.uniform(0.005, 2.0)) for first, second in pairs * 6]

        def one(run):
            first, second, delay = run
            program = Program(self.x, devices())
            try:
                pid = program.program_pid()
                # The stop handlers are installed right after the usage line.
                program.out.wait_for(USAGE)
                time.sleep(delay)
                os.kill(pid, first)
                time.sleep(0.001)
                os.kill(pid, second)
                program.finish()
                return program.proc.returncode, program.journal()[-3:]
            finally:
                program.kill()

        # Three at a time; each run is mostly waiting.
        with ThreadPoolExecutor(3) as pool:
            results = [pool.submit(one, run) for run in runs]
            for (first, second, delay), result in zip(runs, results):
                with self.subTest(f"{first.name}+{second.name} after {delay:.3f} s, seed {seed}"):
                    returncode, journal = result.result()
                    self.assertEqual(returncode, 0)
                    self.assertEqual(journal, COLOUR_PUT_BACK)
        self.assertEqual(len(results), 18)

    def test_a_killed_run_then_a_clean_one_leave_every_control_at_the_cameras_own_value(self):
        # Two runs on one camera, whose controls keep what they are set to from one run to
        # the next: the first killed outright at a random moment, after the camera keys or
        # not, the second ended by SIGTERM.
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        runs = [((), rng.uniform(0.05, 1.5)) for _ in range(2)]
        runs.append((("1", "5"), rng.uniform(0.0, 0.5)))
        for keys, delay in runs:
            with self.subTest(f"keys {keys}, killed {delay:.3f} s after, seed {seed}"):
                program = Program(self.x, devices(), wrap=("sh", "-c", '"$1"; "$1"', "sh"))
                self.addCleanup(program.kill)
                shell = program.program_pid()
                first = program.wait(lambda: child_of(shell), what="the first run")
                program.out.wait_for(USAGE)
                if keys:
                    program.wait_journal("i2c-3 setvcp 0x10 50")
                    window = self.x.window_of(first, proc=program.proc, output=program.printed)
                    self.x.activate(window, proc=program.proc, output=program.printed)
                    for key in keys:
                        before = len(program.journal())
                        program.key(key)
                        program.wait(lambda: any(l.startswith("video0 ctrl")
                                                 for l in program.journal()[before:]),
                                     what=f"key {key} reaching the camera")
                time.sleep(delay)
                os.kill(first, signal.SIGKILL)
                second = program.wait(lambda: child_of(shell) not in (None, first)
                                      and child_of(shell), what="the second run")
                after = len(program.journal())
                program.wait(lambda: "i2c-3 setvcp 0x10 50" in program.journal()[after:],
                             what="the second run's measurement")
                os.kill(second, signal.SIGTERM)
                program.finish()
                self.assertEqual(program.proc.returncode, 0)
                journal = program.journal()
                last = last_controls(journal)
                self.assertEqual(last, {name: OWN_CONTROLS[name] for name in last}, journal)
                self.assertEqual(journal[-2:], ["video0 streamoff", "video0 close"])
                folder = os.path.join(program.box.state_home, "solmira")
                self.assertEqual([n for n in os.listdir(folder) if n.startswith("camera-")], [])
                # Nothing but the shell's word for the first run's end.
                self.assertEqual([l for l in program.stderr().splitlines() if l != "Killed"], [])

    def test_closed_standard_descriptors(self):
        for redirect in (">&-", "2>&-", "<&-"):
            with self.subTest(redirect):
                # exec: the shell becomes the program, with that descriptor closed.
                program = Program(self.x, devices(),
                                  wrap=("sh", "-c", f'exec "$@" {redirect}', "sh"))
                self.addCleanup(program.kill)
                pid = program.program_pid()
                program.wait_journal("i2c-3 setvcp 0x10 50")
                os.kill(pid, signal.SIGTERM)
                program.proc.wait(60)
                self.assertEqual(program.proc.returncode, 0)
                journal = program.journal()
                self.assertEqual(journal[-3:], COLOUR_PUT_BACK)
                self.assertEqual([l for l in journal if "Solmira" in l or "avg=" in l], [])


if __name__ == "__main__":
    unittest.main()
