"""The virtual devices held against clients written by others, as real hardware is: the
V4L2 test suite and v4l2-ctl on the camera, i2cdetect and edid-decode on the monitors. A
client that is not installed skips its case with its name."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import DEADLINE, skip_unless_vdev_runs

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "vdev", "example.json")

# The failures of v4l2-compliance that a uvcvideo camera shows too (tests/vdev/README.md):
# a write to a control whose auto mode is on is refused, by S_CTRL and by S_EXT_CTRLS.
# Compared without their line numbers, which change between releases of the suite.
UVC_FAILURES = {"v4l2-test-controls.cpp: s_ctrl returned an error (13)",
                "v4l2-test-controls.cpp: s_ext_ctrls returned an error (13)"}

CAMERA = {"index": 0, "name": "Catalogue Camera",
          "modes": [{"format": "MJPG", "size": [1280, 720], "fps": [30, 15]},
                    {"format": "YUYV", "size": [640, 480], "fps": [30]},
                    {"format": "YUYV", "size": [160, 120], "fps": [30, 5]}],
          "frames": [{"at": 0, "value": 100}]}


def need(test, program):
    if shutil.which(program) is None:
        test.skipTest(f"{program} is not installed")


class ClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])

    def run_under(self, devices, *command):
        """(status, stdout and stderr) of COMMAND under the tool."""
        if isinstance(devices, str):
            path = devices
        else:
            folder = tempfile.mkdtemp(prefix="solmira-vdev-clients-")
            self.addCleanup(shutil.rmtree, folder)
            path = os.path.join(folder, "devices.json")
            with open(path, "w") as f:
                json.dump(devices, f)
        proc = subprocess.run([os.environ["SOLMIRA_VDEV"], path, "--", *command],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=DEADLINE)
        return proc.returncode, proc.stdout

    def test_v4l2_compliance_fails_only_where_a_uvc_camera_fails(self):
        need(self, "v4l2-compliance")
        _, output = self.run_under(EXAMPLE, "v4l2-compliance", "-d", "/dev/video0", "-s", "-f")
        self.assertRegex(output, r"Total for uvcvideo device /dev/video0: \d+, Succeeded: \d+, "
                                 r"Failed: 2,")
        failures = {re.sub(r"\(\d+\):", ":", m.strip()) for m in re.findall(r"fail: (.*)", output)}
        self.assertEqual(failures, UVC_FAILURES, output[-3000:])
        # It streamed, by poll, select and epoll, and in every format.
        for way in ("no poll", "select", "epoll"):
            self.assertIn(f"test MMAP ({way}): OK", output)
        for fourcc in ("YUYV", "MJPG"):
            self.assertIn(f"test MMAP for Format {fourcc}, Frame Size 160x120", output)

    def test_v4l2_ctl_sees_the_catalogue_and_the_format_a_program_left(self):
        need(self, "v4l2-ctl")
        status, output = self.run_under(
            {"cameras": [CAMERA]}, "sh", "-c",
            "v4l2-ctl -d /dev/video0 --list-formats-ext && "
            "v4l2-ctl -d /dev/video0 --set-fmt-video=width=160,height=120,pixelformat=YUYV && "
            "v4l2-ctl -d /dev/video0 --set-parm=5 >/dev/null && "
            "echo next program && v4l2-ctl -d /dev/video0 --get-fmt-video --get-parm")
        self.assertEqual(status, 0, output)
        listing, after = output.split("next program\n")
        # Sizes per format and rates per size, in the camera's order.
        sizes = re.findall(r"'(\w+)'|Size: Discrete (\d+x\d+)|\(([\d.]+) fps\)", listing)
        flat = [next(part for part in match if part) for match in sizes]
        self.assertEqual(flat, ["MJPG", "1280x720", "30.000", "15.000",
                                "YUYV", "640x480", "30.000", "160x120", "30.000", "5.000"])
        # Another process finds what the first one set: the device keeps it.
        self.assertIn("Width/Height      : 160/120", after)
        self.assertIn("Pixel Format      : 'YUYV'", after)
        self.assertIn("Frames per second: 5.000 (5/1)", after)


if __name__ == "__main__":
    unittest.main()
