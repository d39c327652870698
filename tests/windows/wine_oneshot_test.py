"""One-shot mode of solmira.exe under Wine: on Wine's own monitor API, and on a stand-in
dxva2.dll beside the program that shows the displays and monitors each test chooses."""

import os
import re
import unittest

from wine_harness import BANNER, NO_TOOL, AppFolder, WinePrefix

prefix = None


def setUpModule():
    global prefix
    prefix = WinePrefix()


def tearDownModule():
    prefix.close()


def display(handle, count, success=1, records=None):
    """The lines of one display monitor up to its physical monitors."""
    return [
        f"MonitorEnumProc(0x{handle:X}, 0x0, ...)",
        f"OnEnumMonitor: Handle = 0x{handle:X}",
        f"GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors={count}; bSuccess={success}",
        f"GetPhysicalMonitorsFromHMONITOR: bSuccess={success if records is None else records}",
    ]


def physical(index, description, handle, range_line=None, override=False, value=None):
    lines = [f'Physical monitor {index}: "{description}" (handle = 0x{handle:X})']
    if override:
        lines.append("Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!")
    if range_line:
        lines.append(range_line)
    if value is not None:
        lines += ["", f"SetMonitorBrightness({value})"]
    return lines


class WineMonitorApiTest(unittest.TestCase):
    """Wine has no physical monitors behind its display monitor: the query fails."""

    def test_failed_query_ends_the_request_and_the_tool_still_starts(self):
        for where in ("beside", "path"):
            with self.subTest(nircmd=where):
                app = AppFolder(prefix, tool=where)
                run = app.run("-1", "50", expect_tool_calls=1)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.lines[:3], BANNER)
                handle = re.fullmatch(r"MonitorEnumProc\((0x[0-9A-F]+), 0x0, \.\.\.\)",
                                      run.lines[3])
                self.assertIsNotNone(handle, run.lines)
                self.assertEqual(run.lines[4:], [
                    f"OnEnumMonitor: Handle = {handle.group(1)}",
                    "GetNumberOfPhysicalMonitorsFromHMONITOR: cMonitors=0; bSuccess=0",
                    "GetPhysicalMonitorsFromHMONITOR: bSuccess=0",
                ])
                self.assertEqual(run.tool_calls, ["SetBrightness 50"])

    def test_the_tool_is_a_program_file_beside_the_program_or_on_path(self):
        # A folder named nircmd beside the program and in the current folder (a double-click
        # starts the program in its own folder), which the shell would open in Explorer;
        # and nircmd.exe in the current folder, which is not looked in.
        for where, calls, stderr in (("cwd", [], [NO_TOOL]),
                                     ("beside", ["SetBrightness 30"], [])):
            with self.subTest(nircmd=where):
                app = AppFolder(prefix, tool=where)
                for folder in (app.path, app.cwd):
                    os.mkdir(os.path.join(folder, "nircmd"))
                run = app.run("-1", "30", expect_tool_calls=len(calls))
                self.assertEqual(run.returncode, 0, run.stderr)
                # Wine's own monitor API has its line too.
                self.assertEqual([line for line in run.stderr.splitlines()
                                  if not line.startswith("dxva2: ")], stderr)
                # The program does not wait for the tool: a start would show in a moment.
                self.assertEqual(run.tool_calls if calls else app.tool_calls(1, timeout=3), calls)
                # Nothing else was started from either folder.
                self.assertEqual(os.listdir(os.path.join(app.cwd, "nircmd")), [])

    def test_list_marks_the_display_monitor_whose_monitors_cannot_be_read(self):
        app = AppFolder(prefix, tool=None)
        run = app.run("--list")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.lines[-2], "Monitors (solmira NUMBER PERCENT sets one):")
        self.assertRegex(run.lines[-1], r"^-  display monitor 0x[0-9A-F]+: its physical "
                                        r"monitors could not be read; the walk ended there$")


TWO_DISPLAYS = """\
display 65537
monitor 1281 0 30 100 DELL U2720Q
monitor 1282 10 20 80 Generic PnP Monitor
display 65538
monitor 1537 0 5 50 Generic PnP Monitor
"""

# A description that fills all 128 characters, with no NUL after it.
LONG_NAME = "L" * 120 + "ongName!"


class Dxva2DoubleTest(unittest.TestCase):

    def test_all_monitors_of_all_displays_are_read_and_set(self):
        app = AppFolder(prefix, dxva2=TWO_DISPLAYS)
        run = app.run("-1", "40", expect_tool_calls=1)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.lines, BANNER
                         + display(0x10001, 2)
                         + physical(0, "DELL U2720Q", 0x501, "Brightness: 30 (0 - 100) -> 1",
                                    value=40)
                         + physical(1, "Generic PnP Monitor", 0x502,
                                    "Brightness: 20 (10 - 80) -> 1", value=32)
                         + display(0x10002, 1)
                         + physical(0, "Generic PnP Monitor", 0x601,
                                    "Brightness: 5 (0 - 50) -> 1", value=20))
        self.assertEqual(run.journal, [
            "GetMonitorBrightness 0x501", "SetMonitorBrightness 0x501 40",
            "GetMonitorBrightness 0x502", "SetMonitorBrightness 0x502 32",
            "DestroyPhysicalMonitors 2 0x501 0x502",
            "GetMonitorBrightness 0x601", "SetMonitorBrightness 0x601 20",
            # The application object closes what it holds when the program ends.
            "DestroyPhysicalMonitors 1 0x601",
        ])
        self.assertEqual(run.tool_calls, ["SetBrightness 40"])

    def test_monitors_without_a_range_get_the_fallback_maxima(self):
        app = AppFolder(prefix, dxva2="display 65537\nmonitor 1281 no-range First\n"
                                      "monitor 1282 no-range Second\n")
        run = app.run("-1", "40", expect_tool_calls=1)
        self.assertEqual(run.lines, BANNER
                         + display(0x10001, 2)
                         + physical(0, "First", 0x501, "Brightness: 0 (0 - 255) -> 1",
                                    override=True, value=102)
                         + physical(1, "Second", 0x502, "Brightness: 0 (0 - 100) -> 1",
                                    override=True, value=40))
        self.assertEqual(run.journal, [
            "GetMonitorBrightness 0x501", "SetMonitorBrightness 0x501 102",
            "GetMonitorBrightness 0x502", "SetMonitorBrightness 0x502 40",
            "DestroyPhysicalMonitors 2 0x501 0x502",
        ])
        self.assertEqual(run.tool_calls, ["SetBrightness 40"])

    def test_a_failing_query_ends_the_enumeration(self):
        cases = [
            ("count", "count-fail", display(0x10002, 0, success=0)),
            ("records", "records-fail", display(0x10002, 1, records=0)),
        ]
        for name, failure, failed_lines in cases:
            with self.subTest(query=name):
                app = AppFolder(prefix, dxva2=f"display 65537\nmonitor 1281 0 50 100 A\n"
                                              f"display 65538 {failure}\nmonitor 1537 0 5 50 B\n"
                                              f"display 65539\nmonitor 1793 0 5 50 C\n")
                run = app.run("-1", "70", expect_tool_calls=1)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.lines, BANNER
                                 + display(0x10001, 1)
                                 + physical(0, "A", 0x501, "Brightness: 50 (0 - 100) -> 1",
                                            value=70)
                                 + failed_lines)
                self.assertEqual(run.journal, [
                    "GetMonitorBrightness 0x501", "SetMonitorBrightness 0x501 70",
                    "DestroyPhysicalMonitors 1 0x501",
                ])
                self.assertEqual(run.tool_calls, ["SetBrightness 70"])

    def test_selectors_pick_by_running_index_or_by_description(self):
        long_display = f"display 65539\nmonitor 1793 0 0 200 {LONG_NAME}xyz\n"
        cases = [
            # The running index goes on across display monitors.
            ("1", TWO_DISPLAYS, ["SetMonitorBrightness 0x502 48"]),
            ("2", TWO_DISPLAYS, ["SetMonitorBrightness 0x601 30"]),
            ("Generic PnP Monitor", TWO_DISPLAYS,
             ["SetMonitorBrightness 0x502 48", "SetMonitorBrightness 0x601 30"]),
            ("generic pnp monitor", TWO_DISPLAYS, []),
            ("01", TWO_DISPLAYS, []),
            # Only the 128 characters of the record belong to the description.
            (LONG_NAME, long_display, ["SetMonitorBrightness 0x701 120"]),
        ]
        for selector, monitors, sets in cases:
            with self.subTest(selector=selector[:24]):
                app = AppFolder(prefix, dxva2=monitors, tool=None)
                run = app.run(selector, "60")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual([line for line in run.journal if line.startswith("Set")], sets)
                self.assertEqual(run.lines.count(""), len(sets), run.lines)
        # Every monitor's range is read and printed whether or not it is picked.
        self.assertIn(f'Physical monitor 0: "{LONG_NAME}" (handle = 0x701)', run.lines)
        self.assertIn("Brightness: 0 (0 - 200) -> 1", run.lines)

    def test_list_numbers_each_monitor_with_its_display_device_and_the_number_selects_it(self):
        app = AppFolder(prefix, dxva2=TWO_DISPLAYS, tool=None)
        run = app.run("--list")
        self.assertEqual(run.returncode, 0, run.stderr)
        heading = run.lines.index("Monitors (solmira NUMBER PERCENT sets one):")
        # The walk's lines before it, as they are: each display monitor restarts at 0. No
        # line of the capture kit's: the list is an answer, from its first line on.
        self.assertEqual(run.lines[:heading], BANNER[1:]
                         + display(0x10001, 2)
                         + physical(0, "DELL U2720Q", 0x501, "Brightness: 30 (0 - 100) -> 1")
                         + physical(1, "Generic PnP Monitor", 0x502,
                                    "Brightness: 20 (10 - 80) -> 1")
                         + display(0x10002, 1)
                         + physical(0, "Generic PnP Monitor", 0x601,
                                    "Brightness: 5 (0 - 50) -> 1"))
        self.assertEqual(run.lines[heading + 1:], [
            '0  "DELL U2720Q"  \\\\.\\DISPLAY1  range 0-100',
            '1  "Generic PnP Monitor"  \\\\.\\DISPLAY1  range 10-80',
            '2  "Generic PnP Monitor"  \\\\.\\DISPLAY2  range 0-50',
        ])
        self.assertEqual([line for line in run.journal if line.startswith("Set")], [])
        # 40 % of each one's maximum, on that one only.
        for number, handle, value in (("0", 0x501, 40), ("1", 0x502, 32), ("2", 0x601, 20)):
            with self.subTest(number=number):
                before = len(app.journal())
                one = app.run(number, "40")
                self.assertEqual([line for line in one.journal[before:] if line.startswith("Set")],
                                 [f"SetMonitorBrightness 0x{handle:X} {value}"])
                self.assertEqual(one.stderr, "")

    def test_bad_input_is_refused_and_a_selector_that_picks_none_says_so(self):
        app = AppFolder(prefix, dxva2=TWO_DISPLAYS, tool=None)
        for percent in ("abc", "-", "%"):
            with self.subTest(percent=percent):
                run = app.run("0", percent)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.splitlines(), [
                    f'solmira: "{percent}" is no percentage: PERCENT is a number, 0 to 100',
                    BANNER[2]])
                self.assertEqual(run.lines, BANNER[:1])
                self.assertEqual(run.journal, [])
        for selector in ("7", "DELL", "generic pnp monitor"):
            with self.subTest(selector=selector):
                run = app.run(selector, "40")
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stderr.splitlines(),
                                 [f'solmira: no monitor matches "{selector}"; '
                                  "solmira --list shows them"])
                self.assertEqual([line for line in run.journal if line.startswith("Set")], [])


if __name__ == "__main__":
    unittest.main()
