"""The real Linux program on virtual devices with a settings file: the scene measure reads
the webcam's exposure_absolute and gain through libv4l2, and sample and release opens and
releases the webcam between samples, putting its controls back each time."""

import json
import os
import subprocess
import unittest

from harness import Lines, Sandbox, XServerTestCase, skip_unless_vdev_runs
import vdev_sensor_test
from vdev_sensor_test import devices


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


if __name__ == "__main__":
    unittest.main()
