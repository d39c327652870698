"""DDC/CI monitors on buses of their own, through the real libddcutil on virtual monitors
(solmira-vdev): the sets are handed to each monitor's bus, and a one-shot still prints the
walk's lines in its order and exits only once every monitor has its level."""

import json
import os
import re
import unittest

from harness import Sandbox, skip_unless_vdev_runs, vdev_cannot_run

BANNER = "Solmira - webcam ambient light sensor for monitor brightness"


def monitor(i, reply_delay_ms=40, set_recovery_ms=0):
    ddc = {"vcp": {"16": {"current": 30, "max": 100}}, "replyDelayMs": reply_delay_ms,
           "fault": "none"}
    if set_recovery_ms:
        ddc["setRecoveryMs"] = set_recovery_ms
    return {"card": 0, "name": f"DP-{i + 1}", "status": "connected",
            "edid": {"manufacturer": "DEL", "product": 41234 + i, "name": "DELL U2720Q",
                     "serial": f"7XK{i}"},
            "ddc": ddc}


def walk_lines(count, percent, current=30):
    """What the walk prints for `count` DDC/CI monitors, one behind each display monitor."""
    lines = []
    for i in range(count):
        lines += [f"MonitorEnumProc(0x{0x10001 + i:X}, 0x0, ...)",
                  f"OnEnumMonitor: Handle = 0x{0x10001 + i:X}",
                  "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1",
                  "GetPhysicalMonitorsFromHMONITOR: bSuccess=1",
                  f'Physical monitor 0: "DELL U2720Q" (handle = 0x{i + 1:X})']
        if current is not None:
            lines.append(f"Brightness: {current} (0 - 100) -> 1")
        lines += ["", f"SetMonitorBrightness({percent})"]
    return lines


class VirtualDevicesDdcHandOffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])

    def run_program(self, connectors, *args, box=None):
        if box is None:
            box = Sandbox()
            self.addCleanup(box.cleanup)
        path = os.path.join(box.path, "devices.json")
        with open(path, "w") as f:
            json.dump({"connectors": connectors, "cameras": []}, f)
        run = box.run(os.environ["SOLMIRA_VDEV"], path, "--journal", box.journal_path, "--",
                      os.environ["SOLMIRA_EXE"], *args, expect_tool_calls=None, timeout=120)
        cannot_run = vdev_cannot_run(run.returncode, run.stderr)
        if cannot_run:
            raise unittest.SkipTest(cannot_run)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def program_lines(self, run):
        return run.stdout[run.stdout.index(BANNER):].splitlines()[2:]

    def test_monitors_on_three_buses_are_each_set_once_before_the_one_shot_exits(self):
        # A monitor that takes its time after a set too: the next request on its bus
        # would wait for it; the program's exit waits for the set itself.
        connectors = [monitor(0), monitor(1, set_recovery_ms=300), monitor(2, 80)]
        run = self.run_program(connectors, "-1", "50")
        self.assertEqual(self.program_lines(run), walk_lines(3, 50))
        self.assertEqual([l for l in run.stderr.splitlines() if l.startswith("ddcutil: ")], [])
        sets = [l for l in run.journal if " setvcp " in l]
        buses = [re.match(r"(i2c-\d+) setvcp 0x10 50$", l).group(1) for l in sets]
        self.assertEqual(len(set(buses)), 3, sets)
        # Each monitor's range was read before its level was set.
        for bus in buses:
            self.assertIn(f"{bus} getvcp 0x10",
                          run.journal[:run.journal.index(f"{bus} setvcp 0x10 50")])

    def test_one_monitor_selected_among_three_gets_the_only_set(self):
        run = self.run_program([monitor(0), monitor(1), monitor(2)], "1", "70")
        lines = self.program_lines(run)
        self.assertEqual(lines.count("SetMonitorBrightness(70)"), 1)
        sets = [l for l in run.journal if " setvcp " in l]
        self.assertEqual(len(sets), 1, sets)
        self.assertTrue(sets[0].endswith(" setvcp 0x10 70"), sets)


if __name__ == "__main__":
    unittest.main()
