"""The real Linux program in one-shot mode, end to end: on this machine as it is, and in
a mount namespace whose /sys is a fake tree with a laptop panel."""

import os
import re
import subprocess
import unittest

from harness import Sandbox

BANNER = "Solmira - webcam ambient light sensor for monitor brightness\n"
USAGE = "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]\n"
# The capture kit's start-up line, printed when the application object is built.
KIT = "Capture kit (V4L2): devices 0 to 19\n"

# Every line the program itself prints in one-shot mode.
PROGRAM_LINE = re.compile(
    r"(MonitorEnumProc\(0x[0-9A-F]+, 0x0, \.\.\.\)"
    r"|OnEnumMonitor: Handle = 0x[0-9A-F]+"
    r"|GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=\d+; bSuccess=[01]"
    r"|GetPhysicalMonitorsFromHMONITOR: bSuccess=[01]"
    r"|Physical monitor \d+: \".*\" \(handle = 0x[0-9A-F]+\)"
    r"|Catalyst 11\.2 override!{20}"
    r"|Brightness: -?\d+ \(-?\d+ - -?\d+\) -> 1"
    r"|SetMonitorBrightness\(-?\d+\)"
    r"|)$")


def linux_exe():
    return os.environ["SOLMIRA_EXE"]


def connected_connectors(sys_root="/sys"):
    drm = os.path.join(sys_root, "class/drm")
    found = []
    for entry in sorted(os.listdir(drm)) if os.path.isdir(drm) else []:
        try:
            with open(os.path.join(drm, entry, "status")) as f:
                if f.read().strip() == "connected":
                    found.append(entry)
        except OSError:
            pass
    return found


def edid_with_name(name):
    edid = bytearray(128)
    edid[0:8] = b"\x00\xff\xff\xff\xff\xff\xff\x00"
    edid[54:56] = b"\x56\x5e"  # a detailed timing first
    text = (name.encode("ascii") + b"\n").ljust(13, b" ")
    edid[72:90] = b"\x00\x00\x00\xfc\x00" + text
    return bytes(edid)


class LinuxOneShotTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.cleanup()

    def test_all_monitors_on_this_machine(self):
        run = self.box.run(linux_exe(), "-1", "50", expect_tool_calls=1)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stdout.startswith(KIT + BANNER + USAGE), run.stdout)
        stray = [l for l in run.stdout[len(KIT + BANNER + USAGE):].splitlines()
                 if not PROGRAM_LINE.match(l)]
        self.assertEqual(stray, [])
        if not connected_connectors():
            self.assertEqual(run.stdout, KIT + BANNER + USAGE)
        self.assertEqual(run.tool_calls, ["SetBrightness 50"])

    def test_libsystemd_is_neither_linked_nor_loaded_by_a_one_shot(self):
        # libsystemd (and libcap, libgcrypt, liblzma... behind it) is opened only when a
        # backlight is set through logind; nothing on the way to a one-shot needs it.
        needed = subprocess.run(["readelf", "-d", linux_exe()], capture_output=True,
                                text=True, check=True).stdout
        self.assertIn("(NEEDED)", needed)
        self.assertNotIn("libsystemd", needed)
        for args in (["-1", "50"], ["0", "50"]):
            with self.subTest(args=args):
                log = os.path.join(self.box.path, "ld-" + args[0])
                # glibc's loader writes every object it maps, at start and by dlopen,
                # to <log>.<pid>.
                run = self.box.run(linux_exe(), *args,
                                   extra_env={"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": log})
                self.assertEqual(run.returncode, 0, run.stderr)
                logs = [f for f in os.listdir(self.box.path) if f.startswith("ld-" + args[0])]
                self.assertTrue(logs)
                loaded = ""
                for name in logs:
                    with open(os.path.join(self.box.path, name)) as f:
                        loaded += f.read()
                self.assertIn("libc.so", loaded)
                self.assertNotIn("libsystemd", loaded)

    def test_panel_behind_a_fake_sys_with_the_real_libddcutil(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a fake /sys")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("mount namespaces are not permitted here: " + probe.stderr.strip())

        sys_root = os.path.join(self.box.path, "sys")
        panel = os.path.join(sys_root, "class/drm/card0-eDP-1")
        external = os.path.join(sys_root, "class/drm/card0-DP-1")
        device = os.path.join(panel, "intel_backlight")
        os.makedirs(device)
        os.makedirs(os.path.join(external, "i2c-5"))  # no /dev/i2c-5: no DDC/CI display
        os.makedirs(os.path.join(sys_root, "class/backlight"))
        files = {
            os.path.join(panel, "status"): "connected\n",
            os.path.join(panel, "modes"): "1920x1080\n",
            os.path.join(external, "status"): "connected\n",
            os.path.join(external, "edid"): "",
            os.path.join(device, "type"): "raw\n",
            os.path.join(device, "max_brightness"): "96000\n",
            os.path.join(device, "brightness"): "12000\n",
        }
        for path, text in files.items():
            with open(path, "w") as f:
                f.write(text)
        with open(os.path.join(panel, "edid"), "wb") as f:
            f.write(edid_with_name("Built-in"))
        os.symlink("../drm/card0-eDP-1/intel_backlight",
                   os.path.join(sys_root, "class/backlight/intel_backlight"))

        # LD_DEBUG=files makes the loader name every library it loads on standard error.
        run = self.box.run(
            "unshare", "--mount", "--", "sh", "-c", 'mount --bind "$1" /sys && exec "$2" -1 50',
            "sh", sys_root, linux_exe(), expect_tool_calls=1, extra_env={"LD_DEBUG": "files"})
        self.assertEqual(run.returncode, 0, run.stderr)
        # The loader initialises the library that loaded: 2.x, or 1.4 where it is all there is.
        self.assertRegex(run.stderr, r"calling init: \S*/libddcutil\.so\.[45]\b")
        self.assertNotIn("libv4l2", run.stderr, "cameras are not touched in one-shot mode")
        self.assertEqual(run.stdout, KIT + BANNER + USAGE + (
            "MonitorEnumProc(0x10001, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10001\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "MonitorEnumProc(0x10002, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10002\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"Built-in\" (handle = 0x1)\n"
            "Brightness: 12000 (0 - 96000) -> 1\n"
            "\nSetMonitorBrightness(48000)\n"))
        with open(os.path.join(device, "brightness")) as f:
            self.assertEqual(f.read(), "48000\n")
        self.assertEqual(run.tool_calls, ["SetBrightness 50"])


if __name__ == "__main__":
    unittest.main()
