"""The real Linux program on virtual devices with a settings file: the scene measure reads
the webcam's exposure_absolute and gain through libv4l2, sample and release opens and
releases the webcam between samples, putting its controls back each time, and levels set
from outside (the panel's brightness file written, the DDC/CI monitor's own buttons) are
adopted as each monitor's offset."""

import json
import os
import subprocess
import unittest

from harness import Lines, Sandbox, XServerTestCase, skip_unless_vdev_runs
import vdev_sensor_test
from vdev_sensor_test import DELL, PANEL, devices


class Program(vdev_sensor_test.Program):
    """solmira under solmira-vdev, with its own settings file."""

    def __init__(self, x, devices_, settings):
        self.x = x
        self.box = Sandbox(settings=settings)
        path = os.path.join(self.box.path, "devices.json")
        with open(path, "w") as f:
            json.dump(devices_, f)
        self.stderr_path = os.path.join(self.box.path, "stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            self.proc = subprocess.Popen(
                [os.environ["SOLMIRA_VDEV"], path, "--journal", self.box.journal_path, "--",
                 os.environ["SOLMIRA_EXE"]],
                env=x.env(self.box.env()), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=stderr, text=True)
        self.out = Lines(self.proc.stdout)
        self.window = None


class VirtualDevicesSettingsTest(XServerTestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])
        super().setUpClass()

    def start(self, devices_, settings):
        program = Program(self.x, devices_, settings)
        self.addCleanup(program.kill)
        return program.shown()

    def test_scene_measure_divides_by_exposure_absolute_and_gain(self):
        camera = devices()["cameras"][0]
        controls = dict(camera["controls"], gain={"min": 0, "max": 255, "step": 1, "value": 4})
        program = self.start(devices(controls=controls), "[light]\nmeasure = \"scene\"\n")
        # 128 / (250 × 100 µs × 4) = 1280, on the log scale from 100 to 100000: 94 of 255,
        # which is 36 %.
        program.wait_journal("i2c-3 setvcp 0x10 36")
        program.wait(lambda: "scene=1280\n" in program.stderr(), what="the scene value")
        program.key("Escape")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertIn("avg=94; ", output)
        self.assertNotIn("reports no exposure", program.stderr())

    def test_sample_and_release_puts_the_webcam_back_and_closes_it_between_samples(self):
        program = self.start(devices(), "[camera]\nrelease_between = 1\n")
        program.wait(lambda: sum(l.startswith("video0 streamon") for l in program.journal()) >= 2,
                     what="two samples")
        program.key("Escape")
        program.finish()
        self.assertEqual(program.proc.returncode, 0)
        journal = [l for l in program.journal() if l.startswith("video0")]
        # Listing the devices opens and closes the webcam before the first sample.
        streamon = next(i for i, l in enumerate(journal) if l.startswith("video0 streamon"))
        first = journal.index("video0 close", streamon)
        # Colour off for the sample, back on, then the webcam released.
        self.assertEqual([l for l in journal[streamon:first + 1] if "ctrl" in l or "stream" in l
                          or "close" in l],
                         [journal[streamon], "video0 ctrl saturation 0",
                          "video0 ctrl saturation 60", "video0 streamoff", "video0 close"],
                         journal)
        self.assertTrue(any(l.startswith("video0 streamon") for l in journal[first + 1:]), journal)
        self.assertIn("i2c-3 setvcp 0x10 50", program.journal())

    def test_levels_set_from_outside_become_each_monitors_offset(self):
        # The DDC/CI monitor is set to 80 at its own buttons at 9 s; the panel's brightness
        # file is written from outside after the program's first set; the light falls at
        # 14 s, rises at 18 s and is back at 22 s.
        dell = dict(DELL, ddc=dict(DELL["ddc"], changes=[{"at": 9, "current": 80}]))
        frames = [{"at": 0, "value": 128}, {"at": 14, "value": 64}, {"at": 18, "value": 191},
                  {"at": 22, "value": 128}]
        devices_ = devices(frames=frames)
        devices_["connectors"] = [dell, PANEL]
        program = self.start(devices_, "[brightness]\nfollow_manual = true\n")
        program.wait_journal("backlight intel_backlight 9696")
        # 80 % of 19393, written in the program's mount namespace by another process.
        brightness = (f"/proc/{program.program_pid()}/root/sys/class/backlight/"
                      "intel_backlight/brightness")
        with open(brightness, "w") as f:
            f.write("15514\n")
        program.wait_journal("i2c-3 setvcp 0x10 80")
        program.key("Escape")
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertEqual(program.stderr(), "")
        sets = [l for l in program.journal()
                if l.startswith(("i2c-3 setvcp", "i2c-3 changed", "backlight"))]
        changed = sets.index("i2c-3 changed 0x10 80")
        written = sets.index("backlight intel_backlight 15514")
        self.assertLess(sets.index("i2c-3 setvcp 0x10 50"), changed, "the first set came late")
        self.assertLess(sets.index("backlight intel_backlight 9696"), written)
        # 80 where 50 was set, on each: +30. The panel is read before its set: 25 % of light
        # gives it 55 %, 74 % its maximum, 50 % 80 %. The DDC/CI monitor's read runs on
        # its bus: the set of 25 % queued behind it is held, and the change is adopted at
        # the next light, 74 % + 30, then 50 % + 30.
        self.assertEqual([l for l in sets[changed:] if "setvcp" in l],
                         ["i2c-3 setvcp 0x10 100", "i2c-3 setvcp 0x10 80"], sets)
        self.assertEqual([l for l in sets[written:] if l.startswith("backlight")],
                         ["backlight intel_backlight 15514", "backlight intel_backlight 10666",
                          "backlight intel_backlight 19393", "backlight intel_backlight 15514"],
                         sets)
        self.assertIn("DELL U2720Q: manual change to 80 %, offset now +30\n", output)
        self.assertIn("eDP-1: manual change to 80 %, offset now +30\n", output)
        self.assertEqual(output.count("manual change"), 2)


if __name__ == "__main__":
    unittest.main()
