"""Slow DDC/CI monitors and two programs on one bus, with the real libddcutil on virtual
monitors (solmira-vdev): a monitor slower than libddcutil's waits is read with longer
ones, which are kept for the next run; two one-shots started together take turns on the
bus; a monitor that never answers still gets the fallback range, with one line."""

import copy
import json
import os
import random
import shlex
import unittest

from harness import Sandbox, skip_unless_vdev_runs, vdev_cannot_run
from vdev_oneshot_test import BANNER, DELL, ddcutil_generation

# The base block of the DELL's EDID names it so: manufacturer, product code (hex), serial
# number (hex), serial text.
IDENTITY = "DEL-A112-00000000-7XK2"


def one_monitor(**ddc):
    dell = copy.deepcopy(DELL)
    dell["ddc"].update(ddc)
    return {"connectors": [dell], "cameras": []}


class SlowMonitorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])

    def sandbox(self, devices, fixed_waits=False):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        path = os.path.join(box.path, "devices.json")
        with open(path, "w") as f:
            json.dump(devices, f)
        # libddcutil 2 adapts its waits to a slow monitor by itself (dynamic sleep); with
        # that off, in the sandbox's ddcutil configuration, its waits are fixed as 1.4's are.
        if fixed_waits and ddcutil_generation() == 2:
            os.makedirs(os.path.join(box.config_home, "ddcutil"))
            with open(os.path.join(box.config_home, "ddcutil", "ddcutilrc"), "w") as f:
                f.write("[libddcutil]\noptions: --disable-dynamic-sleep\n")
        return box, path

    def run_in(self, box, path, *command, timeout=120):
        if os.path.exists(box.journal_path):
            os.unlink(box.journal_path)
        run = box.run(os.environ["SOLMIRA_VDEV"], path, "--journal", box.journal_path, "--",
                      *command, expect_tool_calls=0, timeout=timeout)
        cannot_run = vdev_cannot_run(run.returncode, run.stderr)
        if cannot_run:
            raise unittest.SkipTest(cannot_run)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def waits_file(self, box):
        path = os.path.join(box.state_home, "solmira", "ddc-waits")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def test_slow_monitors_are_set_right_and_a_later_run_starts_with_the_wait(self):
        for delay in [60, 100, 150, 200]:
            with self.subTest(replyDelayMs=delay):
                box, path = self.sandbox(one_monitor(replyDelayMs=delay), fixed_waits=True)
                first = self.run_in(box, path, os.environ["SOLMIRA_EXE"], "0", "90")
                self.assertIn("Brightness: 30 (0 - 100) -> 1", first.stdout)
                self.assertNotIn("Catalyst", first.stdout)
                self.assertEqual([l for l in first.journal if "setvcp" in l],
                                 ["i2c-3 setvcp 0x10 90"])
                waits = self.waits_file(box)
                # libddcutil 1.4's own waits, with its retries, cover replies up to about
                # 150 ms; past that the longer wait must have been kept. (2.x's retries
                # cover these.)
                if delay >= 200 and ddcutil_generation() == 1:
                    self.assertIsNotNone(waits)
                if waits is None:
                    continue
                # One line for the monitor: its identity and a multiplier above 1.
                identity, multiplier = waits.split()
                self.assertEqual(identity, IDENTITY)
                self.assertGreater(float(multiplier), 1.0)
                second = self.run_in(box, path, os.environ["SOLMIRA_EXE"], "0", "90")
                self.assertEqual([l for l in second.journal if "setvcp" in l],
                                 ["i2c-3 setvcp 0x10 90"])
                # The first run asked again and again; the second's first request answers.
                reads = lambda run: run.journal.count("i2c-3 getvcp 0x10")
                self.assertGreater(reads(first), 1)
                self.assertEqual(reads(second), 1)
                self.assertEqual(self.waits_file(box), waits)
                self.assertNotIn("no reply", second.stderr)

    def test_a_monitor_detection_gave_up_on_is_detected_with_longer_waits(self):
        # libddcutil 2 with fixed waits lists a monitor this slow as an invalid display: it
        # is detected again with the longest waits, and the wait its reads need is kept
        # and given to the next run's first detection.
        if ddcutil_generation() != 2:
            self.skipTest("libddcutil 1.4 detects a monitor this slow at once")
        box, path = self.sandbox(one_monitor(replyDelayMs=1000), fixed_waits=True)
        first = self.run_in(box, path, os.environ["SOLMIRA_EXE"], "0", "90")
        given = "Options passed from client: --sleep-multiplier"
        for run in [first, self.run_in(box, path, os.environ["SOLMIRA_EXE"], "0", "90")]:
            self.assertIn("Brightness: 30 (0 - 100) -> 1", run.stdout)
            self.assertEqual([l for l in run.journal if "setvcp" in l],
                             ["i2c-3 setvcp 0x10 90"])
            self.assertNotIn("monitors: ", run.stderr)
            self.assertNotIn("no reply", run.stderr)
            waits = self.waits_file(box)
            self.assertIsNotNone(waits)
            identity, multiplier = waits.split()
            self.assertEqual(identity, IDENTITY)
            self.assertGreater(float(multiplier), 1.0)
            self.assertEqual(given in run.stderr, run is not first, run.stderr)
        self.assertIn(f"{given} {float(multiplier):.2f}", run.stderr)

    def test_a_monitor_that_never_answers_in_time_gets_the_fallback_and_one_line(self):
        if ddcutil_generation() == 2:
            # libddcutil 2 opens no display its detection gave up on, even with the longest
            # waits: the monitor is one that cannot be reached, on one line.
            box, path = self.sandbox(one_monitor(replyDelayMs=10000), fixed_waits=True)
            run = self.run_in(box, path, os.environ["SOLMIRA_EXE"], "0", "90")
            lines = [l for l in run.stderr.splitlines() if l.startswith("monitors: ")]
            self.assertEqual(lines, ['monitors: DP-1, i2c-3 "DELL U2720Q": DDC/CI does not '
                                     'answer (DDCRC_INVALID_DISPLAY: invalid display): is '
                                     "DDC/CI switched on in the monitor's menu?"], run.stderr)
            self.assertEqual([l for l in run.journal if "setvcp" in l], [])
            self.assertIsNone(self.waits_file(box))
            return
        box, path = self.sandbox(one_monitor(replyDelayMs=1000))
        run = self.run_in(box, path, os.environ["SOLMIRA_EXE"], "0", "90")
        self.assertIn("Catalyst 11.2 override!!!!!!!!!!!!!!!!!!!!", run.stdout)
        self.assertIn("Brightness: 0 (0 - 255) -> 1", run.stdout)
        self.assertEqual([l for l in run.journal if "setvcp" in l], ["i2c-3 setvcp 0x10 229"])
        lines = [l for l in run.stderr.splitlines() if "no reply" in l]
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertTrue(lines[0].startswith("ddcutil: DELL U2720Q: no reply to the brightness "
                                            "read"), lines[0])
        self.assertIsNone(self.waits_file(box))

    def test_two_one_shots_on_one_bus_never_set_a_level_nobody_asked_for(self):
        # Pairs of one-shots, the second started 0-300 ms after the first, all in one
        # machine: each level set is one a program asked for, and every program set its
        # own without waiting the bus out.
        rng = random.Random(30)
        pairs = 20
        exe = shlex.quote(os.environ["SOLMIRA_EXE"])
        box, path = self.sandbox(one_monitor(replyDelayMs=10))
        errors = os.path.join(box.path, "errors.txt")
        log = f">/dev/null 2>>{shlex.quote(errors)}"
        script = []
        for i in range(pairs):
            a, b = 20 + i, 60 + i
            delay = rng.randint(0, 300) / 1000
            script.append(f"{{ {exe} 0 {a} {log} & }}; sleep {delay}; {exe} 0 {b} {log}; wait")
        run = self.run_in(box, path, "sh", "-c", "; ".join(script), timeout=300)
        sets = [int(l.split()[-1]) for l in run.journal if "setvcp 0x10" in l]
        allowed = {20 + i for i in range(pairs)} | {60 + i for i in range(pairs)}
        self.assertEqual([v for v in sets if v not in allowed], [], run.journal)
        # Every program set its level: none was turned away.
        self.assertEqual(sorted(sets), sorted(allowed), run.journal)
        with open(errors) as f:
            reports = f.read()
        self.assertNotIn("no reply", reports)
        self.assertNotIn("held the bus", reports)


if __name__ == "__main__":
    unittest.main()
