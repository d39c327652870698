"""One-shot mode of the sim program, end to end."""

import os
import unittest

from harness import Sandbox, sim_exe

BANNER = "Solmira - webcam ambient light sensor for monitor brightness\n"
USAGE = "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]\n"

TWO_DISPLAYS = {
    "displays": [
        {"handle": 65537, "physical": [
            {"handle": 1281, "description": "DELL U2720Q", "min": 0, "current": 30, "max": 100},
            {"handle": 1282, "description": "Generic PnP Monitor", "min": 0, "current": 0,
             "max": 100, "range": "fail"}]},
        {"handle": 65538, "physical": [
            {"handle": 1283, "description": "LG Ultra HD", "min": 0, "current": 60, "max": 80}]},
    ]
}


def program_output(stdout):
    """What the program prints from its banner on (the capture kit may print before it)."""
    assert BANNER in stdout, stdout
    return stdout[stdout.index(BANNER):]


class OneShotTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(TWO_DISPLAYS)

    def tearDown(self):
        self.box.cleanup()

    def test_all_monitors(self):
        run = self.box.run(sim_exe(), "-1", "50", expect_tool_calls=1)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(program_output(run.stdout), BANNER + USAGE + (
            "MonitorEnumProc(0x10001, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10001\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=2; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"DELL U2720Q\" (handle = 0x501)\n"
            "Brightness: 30 (0 - 100) -> 1\n"
            "\nSetMonitorBrightness(50)\n"
            "Physical monitor 1: \"Generic PnP Monitor\" (handle = 0x502)\n"
            "Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n"
            "Brightness: 0 (0 - 100) -> 1\n"
            "\nSetMonitorBrightness(50)\n"
            "MonitorEnumProc(0x10002, 0x0, ...)\n"
            "OnEnumMonitor: Handle = 0x10002\n"
            "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
            "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
            "Physical monitor 0: \"LG Ultra HD\" (handle = 0x503)\n"
            "Brightness: 60 (0 - 80) -> 1\n"
            "\nSetMonitorBrightness(40)\n"))
        # The last display monitor's physical monitor is closed when the program ends.
        self.assertEqual(run.journal, [
            "SetMonitorBrightness 0x501 50",
            "SetMonitorBrightness 0x502 50",
            "DestroyPhysicalMonitors 2",
            "SetMonitorBrightness 0x503 40",
            "DestroyPhysicalMonitors 1",
        ])
        self.assertEqual(run.tool_calls, ["SetBrightness 50"])
        self.assertEqual(run.stderr, "")

    def test_selectors_set_only_their_monitor_and_start_no_tool(self):
        cases = [
            (["1", "40"], ["SetMonitorBrightness 0x502 40"]),  # fallback maximum 100 at index 1
            (["2", "40"], ["SetMonitorBrightness 0x503 32"]),
            (["LG Ultra HD", "40"], ["SetMonitorBrightness 0x503 32"]),
            (["lg ultra hd", "40"], []),
            (["0", "150"], ["SetMonitorBrightness 0x501 100"]),
            (["0", "75%"], ["SetMonitorBrightness 0x501 75"]),
            (["0", "99999999999"], ["SetMonitorBrightness 0x501 100"]),
            (["0", "-99999999999"], ["SetMonitorBrightness 0x501 0"]),
        ]
        for args, sets in cases:
            with self.subTest(args=args):
                box = Sandbox(TWO_DISPLAYS)
                try:
                    run = box.run(sim_exe(), *args)
                    self.assertEqual(run.returncode, 0)
                    self.assertEqual(
                        [l for l in run.journal if l.startswith("SetMonitorBrightness")], sets)
                    self.assertEqual(box.tool_calls(timeout=0.3), [])
                finally:
                    box.cleanup()

    def test_selector_one_at_forty_percent_uses_the_fallback_maximum(self):
        run = self.box.run(sim_exe(), "1", "40")
        self.assertIn("Physical monitor 1: \"Generic PnP Monitor\" (handle = 0x502)\n"
                      "Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n"
                      "Brightness: 0 (0 - 100) -> 1\n"
                      "\nSetMonitorBrightness(40)\n", run.stdout)

    def test_failing_count_query_ends_the_request_but_not_the_tool(self):
        box = Sandbox({"displays": [
            {"handle": 1, "count": "fail", "physical": []},
            {"handle": 2, "physical": [{"handle": 3, "description": "X", "max": 100}]}]})
        try:
            run = box.run(sim_exe(), "-1", "20", expect_tool_calls=1)
            self.assertEqual(program_output(run.stdout), BANNER + USAGE + (
                "MonitorEnumProc(0x1, 0x0, ...)\n"
                "OnEnumMonitor: Handle = 0x1\n"
                "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=0\n"
                "GetPhysicalMonitorsFromHMONITOR: bSuccess=0\n"))
            self.assertEqual(run.journal, [])
            self.assertEqual(run.tool_calls, ["SetBrightness 20"])
            self.assertEqual(run.returncode, 0)
        finally:
            box.cleanup()

    def test_help_and_version_touch_nothing(self):
        for args in (["--help"], ["-h"]):
            with self.subTest(args=args):
                run = self.box.run(sim_exe(), *args)
                self.assertEqual(run.returncode, 0)
                # No line of the capture kit's before the answer.
                out = run.stdout
                self.assertTrue(out.startswith(BANNER + USAGE + "\n"), out)
                for text in ("solmira SELECTOR PERCENT", "--list", "Esc", "man solmira"):
                    self.assertIn(text, out)
                self.assertNotIn("MonitorEnumProc", out)
                self.assertEqual((run.journal, run.tool_calls, run.stderr), ([], [], ""))
        for args in (["--version"], ["-V"]):
            with self.subTest(args=args):
                run = self.box.run(sim_exe(), *args)
                self.assertEqual(run.returncode, 0)
                self.assertRegex(run.stdout, r"\ASolmira \d+\.\d+\.\d+\n\Z")
                self.assertNotIn(BANNER, run.stdout)
                self.assertEqual((run.journal, run.tool_calls, run.stderr), ([], [], ""))

    def test_list_walks_the_monitors_and_sets_nothing(self):
        for args in (["--list"], ["-l"]):
            with self.subTest(args=args):
                self.box.cleanup()
                self.box = Sandbox(TWO_DISPLAYS)
                run = self.box.run(sim_exe(), *args)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stdout, BANNER + USAGE + (
                    "MonitorEnumProc(0x10001, 0x0, ...)\n"
                    "OnEnumMonitor: Handle = 0x10001\n"
                    "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=2; bSuccess=1\n"
                    "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
                    "Physical monitor 0: \"DELL U2720Q\" (handle = 0x501)\n"
                    "Brightness: 30 (0 - 100) -> 1\n"
                    "Physical monitor 1: \"Generic PnP Monitor\" (handle = 0x502)\n"
                    "Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!\n"
                    "Brightness: 0 (0 - 100) -> 1\n"
                    "MonitorEnumProc(0x10002, 0x0, ...)\n"
                    "OnEnumMonitor: Handle = 0x10002\n"
                    "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n"
                    "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"
                    "Physical monitor 0: \"LG Ultra HD\" (handle = 0x503)\n"
                    "Brightness: 60 (0 - 80) -> 1\n"
                    "Monitors (solmira NUMBER PERCENT sets one):\n"
                    "0  \"DELL U2720Q\"  sim display 1  range 0-100\n"
                    "1  \"Generic PnP Monitor\"  sim display 1  no range read, taken as 0-100\n"
                    "2  \"LG Ultra HD\"  sim display 2  range 0-80\n"))
                self.assertEqual(run.journal,
                                 ["DestroyPhysicalMonitors 2", "DestroyPhysicalMonitors 1"])
                self.assertEqual(run.tool_calls, [])

    def test_list_numbers_are_what_the_selector_counts(self):
        # Each display monitor's walk line restarts at "Physical monitor 0"; the list's
        # number goes on across them, and each one sets exactly its monitor.
        run = self.box.run(sim_exe(), "--list")
        listed = [l for l in run.stdout.splitlines() if l[:1].isdigit()]
        self.assertEqual([l.split("  ")[0] for l in listed], ["0", "1", "2"])
        handles = {"DELL U2720Q": "0x501", "Generic PnP Monitor": "0x502", "LG Ultra HD": "0x503"}
        for line in listed:
            number, description = line.split("  ")[:2]
            with self.subTest(number=number):
                box = Sandbox(TWO_DISPLAYS)
                try:
                    one = box.run(sim_exe(), number, "40")
                    self.assertEqual(
                        [l.split()[1] for l in one.journal if l.startswith("SetMonitorBrightness")],
                        [handles[description.strip('"')]])
                    self.assertEqual(one.stderr, "")
                finally:
                    box.cleanup()

    def test_list_with_no_monitor_says_so(self):
        cases = [
            ({"displays": []}, USAGE),
            ({"displays": [{"handle": 1, "physical": []}]},
             "GetPhysicalMonitorsFromHMONITOR: bSuccess=1\n"),
        ]
        for scenario, before in cases:
            with self.subTest(scenario=scenario):
                box = Sandbox(scenario)
                try:
                    run = box.run(sim_exe(), "--list")
                    self.assertEqual((run.returncode, run.stderr), (0, ""))
                    self.assertTrue(run.stdout.endswith(before + "No monitor found.\n"),
                                    run.stdout)
                finally:
                    box.cleanup()

    def test_list_marks_a_display_monitor_whose_monitors_cannot_be_read(self):
        box = Sandbox({"displays": [
            {"handle": 1, "physical": [{"handle": 3, "description": "X", "max": 50}]},
            {"handle": 2, "count": "fail", "physical": []}]})
        try:
            run = box.run(sim_exe(), "-l")
            self.assertEqual(run.returncode, 0)
            self.assertTrue(run.stdout.endswith(
                "Monitors (solmira NUMBER PERCENT sets one):\n"
                "0  \"X\"  sim display 1  range 0-50\n"
                "-  display monitor 0x2: its physical monitors could not be read; "
                "the walk ended there\n"), run.stdout)
        finally:
            box.cleanup()

    def test_a_percentage_without_a_digit_is_refused_and_touches_nothing(self):
        refused = ["abc", "", "-", "+", "%", " ", "--5", "x50"]
        for percent in refused:
            with self.subTest(percent=percent):
                for selector in ("-1", "0"):
                    run = self.box.run(sim_exe(), selector, percent)
                    self.assertEqual(run.returncode, 2)
                    self.assertEqual(run.stderr,
                                     f'solmira: "{percent}" is no percentage: PERCENT is a '
                                     "number, 0 to 100\n" + USAGE)
                    self.assertNotIn(BANNER, run.stdout)
                    self.assertNotIn("MonitorEnumProc", run.stdout)
                    self.assertEqual((run.journal, self.box.tool_calls(timeout=0.3)), ([], []))
        # What atoi reads a number from keeps its meaning.
        kept = [("75%", 75), (" 50", 50), ("+5", 5), ("-3", 0), ("5abc", 5)]
        for percent, value in kept:
            with self.subTest(percent=percent):
                box = Sandbox(TWO_DISPLAYS)
                try:
                    run = box.run(sim_exe(), "0", percent)
                    self.assertEqual(run.returncode, 0)
                    self.assertEqual(run.journal[0], f"SetMonitorBrightness 0x501 {value}")
                    self.assertEqual(run.stderr, "")
                finally:
                    box.cleanup()

    def test_a_selector_that_picks_no_monitor_says_so(self):
        for selector in ("7", "dell u2720q", "DELL", "DP-1", "01", ""):
            with self.subTest(selector=selector):
                run = self.box.run(sim_exe(), selector, "40")
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stderr, f'solmira: no monitor matches "{selector}"; '
                                 "solmira --list shows them\n")
                self.assertEqual([l for l in run.journal if l.startswith("Set")], [])
        # One that picks a monitor, and -1, say nothing.
        for selector in ("2", "LG Ultra HD", "-1"):
            with self.subTest(selector=selector):
                box = Sandbox(TWO_DISPLAYS)
                try:
                    run = box.run(sim_exe(), selector, "40")
                    self.assertEqual(run.stderr, "")
                finally:
                    box.cleanup()

    def test_a_word_with_a_second_argument_is_a_selector(self):
        run = self.box.run(sim_exe(), "-h", "50")
        self.assertEqual(run.returncode, 0)
        out = program_output(run.stdout)
        self.assertIn("Physical monitor 0: \"LG Ultra HD\" (handle = 0x503)\n", out)
        self.assertNotIn("SetMonitorBrightness", out)
        self.assertNotIn("man solmira", out)
        self.assertEqual(run.journal, ["DestroyPhysicalMonitors 2", "DestroyPhysicalMonitors 1"])
        self.assertEqual(run.tool_calls, [])

    def test_monitors_exist_from_and_until_their_times(self):
        # Seconds after the program's start: a monitor due in a minute is not there yet, one
        # that goes in a minute still is, one whose time is over is gone.
        scenario = {"displays": [
            {"handle": 65537, "from": 60, "physical": [
                {"handle": 1281, "description": "Later", "max": 100}]},
            {"handle": 65538, "until": 60, "physical": [
                {"handle": 1282, "description": "Now", "max": 100},
                {"handle": 1283, "description": "Gone", "max": 100, "from": 0, "until": 0}]},
        ]}
        box = Sandbox(scenario)
        try:
            run = box.run(sim_exe(), "-1", "50", expect_tool_calls=1)
            self.assertEqual(run.returncode, 0)
            out = program_output(run.stdout)
            self.assertNotIn("0x10001", out)
            self.assertIn("GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=1; bSuccess=1\n", out)
            self.assertEqual(run.journal,
                             ["SetMonitorBrightness 0x502 50", "DestroyPhysicalMonitors 1"])
        finally:
            box.cleanup()

    def test_missing_tool_is_not_reported(self):
        run = self.box.run(sim_exe(), "-1", "50", extra_env={"PATH": "/nonexistent"})
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, "")
        self.assertTrue(program_output(run.stdout).endswith("\nSetMonitorBrightness(40)\n"))

    def test_builtin_scenario_without_a_file(self):
        box = Sandbox()
        try:
            run = box.run(sim_exe(), "-1", "30", expect_tool_calls=1)
            self.assertEqual(run.returncode, 0)
            self.assertEqual(program_output(run.stdout).count("OnEnumMonitor"), 2)
            self.assertEqual(run.tool_calls, ["SetBrightness 30"])
        finally:
            box.cleanup()

    def test_bad_scenarios_are_refused_with_the_field_and_the_reason(self):
        def ppm(header):
            def make(d):
                with open(os.path.join(d, "frame.ppm"), "wb") as f:
                    f.write(header + bytes(12))
            return make

        def fifo(d):
            os.mkfifo(os.path.join(d, "scenario.json"))  # no writer: a reader would hang

        def big(d):
            with open(os.path.join(d, "scenario.json"), "w") as f:
                f.write('{"displays": []}' + " " * (16 * 1024 * 1024))

        image = {"cameras": [{"image": "frame.ppm"}]}
        cases = [
            ("missing key", {"displays": [{"physical": []}]}, None,
             "displays[0].handle: missing"),
            ("misspelt key", {"dispalys": []}, None, "scenario.dispalys: unknown key"),
            ("misspelt monitor key", {"displays": [{"handle": 1, "physical": [
                {"handle": 2, "maximum": 100}]}]}, None,
             "displays[0].physical[0].maximum: unknown key"),
            ("out of range", {"displays": [{"handle": 1, "until": -2}]}, None,
             "displays[0].until: must be a number of seconds, 0 or more"),
            ("maxval", image, ppm(b"P6\n2 2\n100\n"),
             "cameras[0].image: {dir}/frame.ppm: maxval must be 255: only 8-bit images are read"),
            ("header overflow", image, ppm(b"P6\n2 4294967297\n255\n"),
             "cameras[0].image: {dir}/frame.ppm: malformed header: a number is too large"),
            ("no blank after the magic", image, ppm(b"P62 2 255\n"),
             "cameras[0].image: {dir}/frame.ppm: malformed header: "
             "a blank must come before each number"),
            ("FIFO", None, fifo, "not a regular file"),
            ("16 MB", None, big, "must be smaller than 16 MB"),
        ]
        for name, scenario, make, reason in cases:
            with self.subTest(name):
                box = Sandbox(scenario)
                try:
                    if make:
                        make(box.path)
                    path = os.path.join(box.path, "scenario.json")
                    run = box.run(sim_exe(), "-1", "30", extra_env={"SOLMIRA_SIM": path},
                                  timeout=10)
                    self.assertEqual(run.returncode, 2)
                    self.assertEqual(run.stderr, f"solmira-sim: scenario {path}: "
                                     + reason.format(dir=box.path) + "\n")
                    self.assertEqual(run.journal, [])
                finally:
                    box.cleanup()
        run = self.box.run(sim_exe(), "-1", "30", extra_env={"SOLMIRA_SIM": "/dev/zero"})
        self.assertEqual((run.returncode, run.stderr),
                         (2, "solmira-sim: scenario /dev/zero: not a regular file\n"))


if __name__ == "__main__":
    unittest.main()
