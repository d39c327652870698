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


def edid_block(name):
    """A base EDID block of one extension, `name` in its name descriptor; checksum right."""
    block = bytearray(128)
    block[0:8] = bytes.fromhex("00ffffffffffff00")
    block[8:10] = bytes.fromhex("10ac")  # DEL
    block[10:12] = (41234).to_bytes(2, "little")
    block[16:20] = bytes([1, 31, 1, 4])  # week 1 of 2021, EDID 1.4
    # Descriptor 1: a detailed timing (1920 x 1080 at 60 Hz); 2: the name; 3, 4: dummies.
    block[54:72] = bytes.fromhex("023a801871382d40582c450058542100001e")
    block[72:90] = bytes([0, 0, 0, 0xFC, 0]) + (name.encode() + b"\n").ljust(13, b" ")[:13]
    for at in (90, 108):
        block[at:at + 18] = bytes([0, 0, 0, 0x10]) + bytes(14)
    block[126] = 1
    block[127] = -sum(block[:127]) % 256
    return bytes(block)


def cta_block():
    """An empty CTA-861 extension: no data blocks, no detailed timings."""
    block = bytearray(128)
    block[0:4] = bytes([0x02, 0x03, 0x04, 0x00])
    block[127] = -sum(block[:127]) % 256
    return bytes(block)


def answering(scan):
    """The addresses an i2cdetect table shows as answering: its rows are "30: 30 -- ..."
    with one cell of three characters per address."""
    addresses = []
    for base, cells in re.findall(r"^([0-7]0):(.*)$", scan, re.M):
        for i in range(0, len(cells), 3):
            cell = cells[i:i + 3].strip()
            if re.fullmatch(r"[0-9a-f]{2}", cell):
                addresses.append(int(base, 16) + i // 3)
    return addresses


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
                                 r"Failed: \d+,")
        # Newer releases of the suite take the refusal for what uvcvideo does: none fails.
        failures = {re.sub(r"\(\d+\):", ":", m.strip()) for m in re.findall(r"fail: (.*)", output)}
        self.assertLessEqual(failures, UVC_FAILURES, output[-3000:])
        # It streamed, by poll, select and epoll, and in every format.
        for way in ("no poll", "select", "epoll"):
            self.assertRegex(output, rf"test MMAP \({way}(, REQBUFS)?\): OK")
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

    def test_i2cdetect_and_edid_decode_see_the_monitors_as_on_i915(self):
        need(self, "i2cdetect")
        need(self, "edid-decode")
        need(self, "i2ctransfer")
        edid = edid_block("DELL U2720Q") + cta_block()
        answers = {"card": 0, "name": "DP-1", "status": "connected", "edid": edid.hex(),
                   "ddc": {"vcp": {"16": {"current": 30, "max": 100}}}}
        naks = {"card": 0, "name": "DP-2", "status": "connected", "edid": edid.hex(),
                "ddc": {"vcp": {"16": {"current": 30, "max": 100}}, "fault": "nak"}}
        status, output = self.run_under(
            {"connectors": [answers, naks]}, "sh", "-c",
            "for bus in /sys/class/drm/card0-DP-*/i2c-*; do n=${bus##*-}; echo bus $n; "
            "i2cdetect -y $n; i2ctransfer -y $n w1@0x50 0 r256@0x50; done; "
            "echo edid; edid-decode /sys/class/drm/card0-DP-1/edid")
        self.assertEqual(status, 0, output)
        scans = re.findall(r"bus (\d+)\n(.*?)\n((?:0x[0-9a-f]{2} ?)+)\n", output, re.S)
        self.assertEqual(len(scans), 2, output)
        found = []
        for _, scan, read in scans:
            # The addresses that answer a probe: the segment pointer, DDC/CI, the EDID.
            found.append(answering(scan))
            # Both blocks, read over the bus as from the monitor, are those given.
            self.assertEqual(bytes(int(b, 16) for b in read.split()), edid)
        self.assertEqual(found, [[0x30, 0x37, 0x50], [0x30, 0x50]], output)
        # The connector's edid file holds every block, as DRM's does.
        decoded = output.split("edid\n", 1)[1]
        self.assertIn("Block 1, CTA-861 Extension Block", decoded)
        self.assertIn("Display Product Name: 'DELL U2720Q'", decoded)
        self.assertIn("Manufacturer: DEL", decoded)


if __name__ == "__main__":
    unittest.main()
