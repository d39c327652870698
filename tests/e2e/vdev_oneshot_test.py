"""The real Linux program in one-shot mode on virtual monitors: the real libddcutil speaks
DDC/CI to a virtual monitor over a virtual I2C bus, and the laptop panel is a virtual
backlight in a generated /sys (solmira-vdev)."""

import copy
import ctypes
import json
import os
import unittest

from harness import Sandbox, as_nobody, skip_unless_vdev_runs, vdev_cannot_run

BANNER = "Solmira - webcam ambient light sensor for monitor brightness"

DELL = {"card": 0, "name": "DP-1", "status": "connected",
        "edid": {"manufacturer": "DEL", "product": 41234, "name": "DELL U2720Q",
                 "serial": "7XK2"},
        "ddc": {"vcp": {"16": {"current": 30, "max": 100}}, "replyDelayMs": 40,
                "fault": "none"}}
PANEL = {"card": 0, "name": "eDP-1", "status": "connected",
         "edid": {"manufacturer": "BOE", "product": 2282, "name": ""},
         "backlight": {"name": "intel_backlight", "max": 19393, "current": 9000,
                       "writable": True}}
HDMI = {"card": 1, "name": "HDMI-A-1", "status": "disconnected"}


def ddcutil_generation():
    """The major version of the libddcutil the program loads: it tries 2.x's file first."""
    try:
        ctypes.CDLL("libddcutil.so.5")
        return 2
    except OSError:
        return 1


def devices(dell=None, panel=None):
    return {"connectors": [dell or DELL, panel or PANEL, HDMI], "cameras": []}


def with_fault(fault):
    dell = copy.deepcopy(DELL)
    dell["ddc"]["fault"] = fault
    return devices(dell)


class VirtualDevicesOneShotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])

    def run_program(self, devices_, *args, returncode=0):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        path = os.path.join(box.path, "devices.json")
        with open(path, "w") as f:
            json.dump(devices_, f)
        run = box.run(os.environ["SOLMIRA_VDEV"], path, "--journal", box.journal_path, "--",
                      os.environ["SOLMIRA_EXE"], *args, expect_tool_calls=0, timeout=120)
        cannot_run = vdev_cannot_run(run.returncode, run.stderr)
        if cannot_run:
            raise unittest.SkipTest(cannot_run)
        self.assertEqual(run.returncode, returncode, run.stderr)
        return run

    def program_lines(self, run):
        text = run.stdout
        return text[text.index(BANNER):].splitlines()[2:]

    def test_all_monitors_through_the_real_library(self):
        run = self.run_program(devices(), "-1", "50")
        self.assertEqual(self.program_lines(run), [
            "MonitorEnumProc(0x10001, 0x0, ...)",
            "OnEnumMonitor: Handle = 0x10001",
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1",
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1",
            'Physical monitor 0: "DELL U2720Q" (handle = 0x1)',
            "Brightness: 30 (0 - 100) -> 1",
            "",
            "SetMonitorBrightness(50)",
            "MonitorEnumProc(0x10002, 0x0, ...)",
            "OnEnumMonitor: Handle = 0x10002",
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1",
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1",
            'Physical monitor 0: "eDP-1" (handle = 0x2)',
            "Brightness: 9000 (0 - 19393) -> 1",
            "",
            "SetMonitorBrightness(9696)"])
        # The monitor's range was read before its level was set once; the panel had one
        # write. (libddcutil 2 also reads the luminance while it detects the monitor.)
        sets = [l for l in run.journal if "setvcp" in l or l.startswith("backlight")]
        self.assertEqual(sets, ["i2c-3 setvcp 0x10 50", "backlight intel_backlight 9696"])
        self.assertIn("i2c-3 getvcp 0x10",
                      run.journal[:run.journal.index("i2c-3 setvcp 0x10 50")])
        self.assertEqual(run.tool_calls, ["SetBrightness 50"])

    def test_one_monitor_by_index_or_by_the_description_printed(self):
        cases = [("0", "20", ["i2c-3 setvcp 0x10 20"]),
                 ("1", "40", ["backlight intel_backlight 7757"]),
                 ("DELL U2720Q", "20", ["i2c-3 setvcp 0x10 20"]),
                 ("eDP-1", "40", ["backlight intel_backlight 7757"]),
                 ("dell u2720q", "40", [])]
        for selector, percent, sets in cases:
            with self.subTest(selector=selector):
                run = self.run_program(devices(), selector, percent)
                self.assertEqual([l for l in run.journal
                                  if "setvcp" in l or l.startswith("backlight")], sets)
                self.assertEqual(run.tool_calls, [])

    def test_each_ddc_fault(self):
        # A monitor that does not speak DDC/CI properly is not found: no physical monitor
        # behind its connector. One that answers "unsupported" is found without a range.
        not_found = ["GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=1",
                     "GetPhysicalMonitorsFromHMONITOR: bSuccess=1"]
        found = ["GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1",
                 "GetPhysicalMonitorsFromHMONITOR: bSuccess=1",
                 'Physical monitor 0: "DELL U2720Q" (handle = 0x1)']
        cases = {
            "none": (found + ["Brightness: 30 (0 - 100) -> 1", "", "SetMonitorBrightness(50)"],
                     ["i2c-3 setvcp 0x10 50"]),
            # libddcutil 1.4 retries past every other failed exchange; 2.x gives the
            # monitor up while it detects it.
            "flaky": (found + ["Brightness: 30 (0 - 100) -> 1", "", "SetMonitorBrightness(50)"],
                      ["i2c-3 setvcp 0x10 50"]) if ddcutil_generation() == 1 else
                     (not_found, []),
            "unsupported": (found + ["Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!",
                                     "Brightness: 0 (0 - 255) -> 1", "",
                                     "SetMonitorBrightness(127)"], []),
            "nak": (not_found, []),
            "no-reply": (not_found, []),
            "bad-checksum": (not_found, []),
        }
        for fault, (lines, sets) in cases.items():
            with self.subTest(fault=fault):
                run = self.run_program(with_fault(fault), "-1", "50")
                got = self.program_lines(run)
                self.assertEqual(got[2:2 + len(lines)], lines)
                self.assertEqual([l for l in run.journal if "setvcp" in l], sets)
                # The panel is set whatever the monitor before it does.
                self.assertIn("backlight intel_backlight 9696", run.journal)
                if fault == "unsupported":
                    self.assertIn("ddcutil: ddca_get_non_table_vcp_value: "
                                  "DDCRC_REPORTED_UNSUPPORTED", run.stderr)

    def test_monitors_that_answer_slowly_or_now_and_then_wrongly(self):
        # libddcutil's default waits (50 ms before each read) with its retries: a monitor
        # that needs 60 ms is read on the retry, which goes on with the request the monitor
        # is answering; one whose every fifth reply is corrupt is read on the retry too.
        found = ["GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1",
                 "GetPhysicalMonitorsFromHMONITOR: bSuccess=1",
                 'Physical monitor 0: "DELL U2720Q" (handle = 0x1)',
                 "Brightness: 30 (0 - 100) -> 1", "", "SetMonitorBrightness(50)"]
        for ddc in [{"replyDelayMs": 60}, {"fault": "intermittent", "faultEvery": 2}]:
            with self.subTest(**ddc):
                dell = copy.deepcopy(DELL)
                dell["ddc"].update(ddc)
                run = self.run_program(devices(dell), "-1", "50")
                got = self.program_lines(run)
                self.assertEqual(got[2:2 + len(found)], found)
                self.assertEqual([l for l in run.journal if "setvcp" in l],
                                 ["i2c-3 setvcp 0x10 50"])

    def run_as_nobody(self, devices_, *args):
        """The program as a user who is not root (as nobody, when the test runs as root)."""
        box = Sandbox()
        self.addCleanup(box.cleanup)
        path = os.path.join(box.path, "devices.json")
        with open(path, "w") as f:
            json.dump(devices_, f)
        command = [os.environ["SOLMIRA_VDEV"], path, "--journal", box.journal_path, "--",
                   os.environ["SOLMIRA_EXE"], *args]
        prefix = as_nobody(box, (os.environ["SOLMIRA_VDEV"], os.environ["SOLMIRA_EXE"]))
        run = box.run(*prefix, *command, expect_tool_calls=0, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def test_a_bus_the_user_may_not_open(self):
        # /dev/i2c-3 belongs to root and a group the user is not in: the monitor behind it
        # is not found, the panel is set all the same. Run as a user who is not root.
        dell = copy.deepcopy(DELL)
        dell["ddc"]["permission"] = "denied"
        run = self.run_as_nobody(devices(dell), "-1", "50")
        self.assertEqual(self.program_lines(run)[:4], [
            "MonitorEnumProc(0x10001, 0x0, ...)",
            "OnEnumMonitor: Handle = 0x10001",
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=1",
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1"])
        self.assertEqual(run.journal, ["backlight intel_backlight 9696"])
        if ddcutil_generation() == 1:
            self.assertIn("Open failed for /dev/i2c-3: errno=EACCES(13): Permission denied",
                          run.stderr)

    def test_each_monitor_that_cannot_be_reached_says_why_on_one_line(self):
        # Each case: the DDC/CI monitor's changes, the devices' top-level keys, the line
        # expected on stderr, and whether libddcutil 2 gives that line exactly: its
        # statuses differ, and it may list a monitor whose EDID it could not use as an
        # invalid display; then only the part before the reason is checked. The panel has
        # a backlight and no DDC/CI: it never gets a line.
        dell = "monitors: DP-1, i2c-3 \"DELL U2720Q\": "
        no_ddc = dell + "DDC/CI does not answer ("
        menu = "): is DDC/CI switched on in the monitor's menu?"
        cases = [
            ("nak", {"ddc": {"fault": "nak"}}, {},
             no_ddc + "ENXIO: No such device or address" + menu, False),
            ("no reply", {"ddc": {"fault": "no-reply"}}, {},
             no_ddc + "DDCRC_DDC_DATA: DDC data error" + menu, False),
            ("bad checksum", {"ddc": {"fault": "bad-checksum"}}, {},
             no_ddc + "DDCRC_DDC_DATA: DDC data error" + menu, False),
            ("no EDID", {"edid": None}, {},
             "monitors: DP-1, i2c-3: no EDID: the monitor does not answer on its DDC bus",
             False),
            ("garbage EDID", {"edid": "0123456789abcdef" * 16}, {},
             "monitors: DP-1, i2c-3: the monitor's EDID is not valid", False),
            ("no i2c-dev", {}, {"i2cDev": False},
             dell + "no /dev/i2c-* devices: load the i2c-dev module (modprobe i2c-dev)", True),
            ("denied bus", {"ddc": {"permission": "denied"}}, {},
             dell + "/dev/i2c-3: permission denied: add yourself to the i2c group (or "
             "install ddcutil's udev rule) and log in again", True),
        ]
        exact_always = ddcutil_generation() == 1
        for what, changes, top, line, exact in cases:
            with self.subTest(what):
                monitor = copy.deepcopy(DELL)
                for key, value in changes.items():
                    if isinstance(value, dict):
                        monitor[key].update(value)
                    else:
                        monitor[key] = value
                devices_ = devices(monitor)
                devices_.update(top)
                run_ = self.run_as_nobody if what == "denied bus" else self.run_program
                # All monitors, then the unreachable monitor's number as the selector.
                for selector, percent, sets in (("-1", "50", ["backlight intel_backlight 9696"]),
                                                ("0", "30", None)):
                    run = run_(devices_, selector, percent)
                    ours = [l for l in run.stderr.splitlines() if l.startswith("monitors: ")]
                    self.assertEqual(len(ours), 1, run.stderr)
                    if exact or exact_always:
                        self.assertEqual(ours[0], line)
                    else:
                        self.assertTrue(ours[0].startswith(line[:line.index(": ", 10) + 2]),
                                        ours[0])
                    self.assertNotIn("Physical monitor 0: \"DELL U2720Q\"", run.stdout)
                    written = [l for l in run.journal if "setvcp" in l or
                               l.startswith("backlight")]
                    # Nothing reaches the monitor; the panel gets at most its own level.
                    if sets is not None:
                        self.assertEqual(written, sets)
                    else:
                        self.assertTrue(set(written) <= {"backlight intel_backlight 5817"},
                                        written)

    def test_a_run_with_every_monitor_reached_writes_nothing_on_stderr_of_ours(self):
        # Neither the library's trace of its version call nor a line of the backend.
        run = self.run_program(devices(), "-1", "50")
        self.assertNotIn("ddca_ddcutil_version", run.stderr)
        self.assertNotIn("Returning:", run.stderr)
        self.assertEqual([l for l in run.stderr.splitlines()
                          if l.startswith(("monitors: ", "ddcutil: "))], [])
        if ddcutil_generation() == 1:
            self.assertEqual(run.stderr, "")

    def test_a_panel_the_user_may_not_write(self):
        panel = copy.deepcopy(PANEL)
        panel["backlight"]["writable"] = False
        run = self.run_program(devices(panel=panel), "1", "40")
        self.assertIn("SetMonitorBrightness(7757)", self.program_lines(run))
        self.assertNotIn("backlight intel_backlight 7757", run.journal)

    def test_list_tells_two_identical_monitors_apart_and_its_numbers_select_them(self):
        # The same EDID on DP-1 and DP-2: the walk's lines are alike ("Physical monitor 0"
        # behind each display monitor); the list numbers them as the selector counts and
        # says where each one is.
        second = copy.deepcopy(DELL)
        second["name"] = "DP-2"
        both = {"connectors": [DELL, second, PANEL, HDMI], "cameras": []}
        run = self.run_program(both, "--list")
        lines = self.program_lines(run)
        self.assertEqual(lines.count('Physical monitor 0: "DELL U2720Q" (handle = 0x1)'), 1)
        self.assertIn('Physical monitor 0: "DELL U2720Q" (handle = 0x2)', lines)
        listed = lines[lines.index("Monitors (solmira NUMBER PERCENT sets one):") + 1:]
        fields = [line.split("  ") for line in listed]
        self.assertEqual([(f[0], f[1], f[-1]) for f in fields], [
            ("0", '"DELL U2720Q"', "range 0-100"),
            ("1", '"DELL U2720Q"', "range 0-100"),
            ("2", '"eDP-1"', "range 0-19393")], listed)
        self.assertFalse([l for l in run.journal if "setvcp" in l or l.startswith("backlight")])
        # Each number printed sets exactly its own monitor.
        devices_set = {"0": "i2c-3 setvcp 0x10 40", "1": "i2c-4 setvcp 0x10 40",
                       "2": "backlight intel_backlight 7757"}
        for number, *_ in fields:
            with self.subTest(number=number):
                one = self.run_program(both, number, "40")
                self.assertEqual([l for l in one.journal
                                  if "setvcp" in l or l.startswith("backlight")],
                                 [devices_set[number]])
                self.assertNotIn("no monitor matches", one.stderr)
        # Where each one is: its connector and its bus or backlight device.
        places = {f[0]: f[2] for f in fields}
        for number, (connector, device) in {"0": ("DP-1", "i2c-3"), "1": ("DP-2", "i2c-4"),
                                            "2": ("eDP-1", "intel_backlight")}.items():
            with self.subTest(place=number):
                self.assertIn(connector, places[number])
                self.assertIn(device, places[number])
        self.assertNotEqual(places["0"], places["1"])

    def test_bad_input_touches_no_monitor_and_a_selector_that_picks_none_says_so(self):
        run = self.run_program(devices(), "0", "abc", returncode=2)
        self.assertIn('solmira: "abc" is no percentage', run.stderr)
        # Not a single exchange with a monitor: nothing was enumerated.
        self.assertEqual(run.journal, [])
        self.assertNotIn("MonitorEnumProc", run.stdout)
        for selector in ("7", "DELL", "DP-1", "dell u2720q"):
            with self.subTest(selector=selector):
                run = self.run_program(devices(), selector, "40")
                self.assertIn(f'solmira: no monitor matches "{selector}"; '
                              "solmira --list shows them\n", run.stderr)
                self.assertEqual([l for l in run.journal
                                  if "setvcp" in l or l.startswith("backlight")], [])


if __name__ == "__main__":
    unittest.main()
