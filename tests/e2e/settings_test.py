"""The settings file, end to end: bad files refused before any monitor or camera is
touched, per-monitor limits and curves in one-shot mode, and in sensor mode the dead band
over noisy light, the wheel offset kept from one run to the next, and a level changed by
someone else adopted as that monitor's offset."""

import json
import os
import signal
import unittest

from harness import Sandbox, XServerTestCase, sim_exe
from oneshot_test import BANNER, TWO_DISPLAYS
from sensor_mode_test import BOTTOM, TOP, Program, camera, scenario, write_ppm

WINDOWED = os.environ.get("SOLMIRA_WINDOW", "glfw") == "glfw"


class BadSettingsTest(unittest.TestCase):
    def run_with(self, settings, *args, extra_env=None):
        box = Sandbox(scenario(camera()), settings=settings)
        self.addCleanup(box.cleanup)
        run = box.run(sim_exe(), *args, extra_env=extra_env)
        return box, run

    def test_bad_files_end_the_program_with_one_line_before_anything_is_touched(self):
        cases = [
            ("[brightness]\ndeadband = \n", "2: syntax: "),
            ("[brightness]\ndeadband = 2\nsmooth = true\n",
             "3: brightness.smooth: unknown key; [brightness] takes deadband ramp remember_offset follow_manual"),
            ("[camera]\nrelease_between = \"30\"\n",
             "2: camera.release_between: a number of seconds, 0..86400 (0: the camera stays open)"),
            ("[[monitor]]\nmatch = \"Sim Panel\"\nmax = 101\n", "3: monitor[0].max: an integer 0..100"),
        ]
        for settings, error in cases:
            for args in [("-1", "50"), ()]:  # one-shot, and sensor mode
                with self.subTest(settings=settings, args=args):
                    box, run = self.run_with(settings, *args)
                    path = os.path.join(box.config_home, "solmira", "solmira.toml")
                    self.assertEqual(run.returncode, 2)
                    self.assertTrue(run.stderr.startswith(f"solmira: {path}:{error}"), run.stderr)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    self.assertNotIn(BANNER, run.stdout)
                    self.assertEqual(run.journal, [])
                    self.assertEqual(run.tool_calls, [])

    def test_solmira_config_names_another_file_which_must_be_there(self):
        box = Sandbox(scenario(camera()), settings="[brightness]\ndeadband = 2\n")
        self.addCleanup(box.cleanup)
        named = os.path.join(box.path, "other.toml")
        run = box.run(sim_exe(), "-1", "50", extra_env={"SOLMIRA_CONFIG": named})
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, f"solmira: {named}: cannot be read: no such file\n")
        with open(named, "w") as f:
            f.write("[light]\nmeasure = \"spot\"\n")
        run = box.run(sim_exe(), "-1", "50", extra_env={"SOLMIRA_CONFIG": named})
        self.assertEqual(run.stderr, f"solmira: {named}:2: light.measure: \"frame\" or \"scene\"\n")


    def test_a_fifo_a_device_or_a_huge_file_is_refused_at_once_in_one_line(self):
        # Neither a FIFO nor /dev/zero is ever read: the start neither hangs nor fills the
        # memory, as settings or as the saved offset.
        box = Sandbox(scenario(camera()), settings="[brightness]\nremember_offset = true\n")
        self.addCleanup(box.cleanup)
        fifo = os.path.join(box.path, "fifo")
        os.mkfifo(fifo)
        huge = os.path.join(box.path, "huge.toml")
        with open(huge, "w") as f:
            f.write("# " + "x" * (1 << 20) + "\n")
        state = os.path.join(box.state_home, "solmira")
        os.makedirs(state)
        offset = os.path.join(state, "offset")
        for what, path, reason in [("a FIFO", fifo, "not a regular file"),
                                   ("/dev/zero", "/dev/zero", "not a regular file"),
                                   ("a huge file", huge, "larger than 1 MB")]:
            with self.subTest(settings=what):
                before = len(box.journal())
                run = box.run(sim_exe(), "-1", "50", extra_env={"SOLMIRA_CONFIG": path},
                              timeout=20)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr, f"solmira: {path}: cannot be read: {reason}\n")
                self.assertEqual(run.journal[before:], [])
            with self.subTest(state=what):
                if os.path.lexists(offset):
                    os.remove(offset)
                os.symlink(path, offset)
                run = box.run(sim_exe(), "-1", "50", timeout=20)
                # The offset is left out; the request goes on.
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stderr, f"solmira: {offset}: {reason}\n")
                self.assertIn("SetMonitorBrightness 0x501 50", run.journal)


class MonitorLimitsTest(unittest.TestCase):
    def test_each_matched_monitor_gets_its_share_of_its_own_range(self):
        box = Sandbox(TWO_DISPLAYS, settings=(
            "[[monitor]]\nmatch = \"LG Ultra HD\"\nmin = 50\n"
            "[[monitor]]\nmatch = 0\nmax = 40\n"))
        self.addCleanup(box.cleanup)
        run = box.run(sim_exe(), "-1", "50", expect_tool_calls=1)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, "")
        # 0: 40 × 50 % = 20; 1: no limits; 2: 50 + 50 × 50 % = 75 % of its maximum 80.
        self.assertEqual([l for l in run.journal if l.startswith("Set")], [
            "SetMonitorBrightness 0x501 20", "SetMonitorBrightness 0x502 50",
            "SetMonitorBrightness 0x503 60"])
        self.assertEqual(run.tool_calls, ["SetBrightness 50"])  # the tool gets the percentage

    def test_a_curve_gives_its_monitor_its_own_percentage_within_its_limits(self):
        box = Sandbox(TWO_DISPLAYS, settings=(
            "[[monitor]]\nmatch = 0\ncurve = [[0, 5], [20, 5], [100, 100]]\n"
            "[[monitor]]\nmatch = 2\nmin = 20\nmax = 60\ncurve = [[0, 0], [40, 50], [100, 100]]\n"))
        self.addCleanup(box.cleanup)
        run = box.run(sim_exe(), "-1", "20", expect_tool_calls=1)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, "")
        # 0: 5 %; 1: the plain 20 %; 2: 25 on its curve, 20 + 40 x 25 / 100 = 30 % of 80.
        self.assertEqual([l for l in run.journal if l.startswith("Set")], [
            "SetMonitorBrightness 0x501 5", "SetMonitorBrightness 0x502 20",
            "SetMonitorBrightness 0x503 24"])
        self.assertEqual(run.tool_calls, ["SetBrightness 20"])


@unittest.skipUnless(WINDOWED, "sensor mode needs a real window")
class SensorSettingsTest(XServerTestCase):
    def start(self, box, *args):
        program = Program(self.x, box, *args)
        self.addCleanup(program.kill)
        return program.shown()

    def test_dead_band_of_two_holds_the_monitor_over_noisy_light(self):
        noisy = scenario(camera([{"at": 0, "value": 128, "noise": 2}]))
        writes = {}
        # Without a dead band the monitor follows the noise, which shows as soon as it was
        # set three times; with one it must hold through as many measurements as a run of
        # eight seconds makes, sixteen.
        enough = {"none": lambda text: text.count("avg=") >= 8 and len(program.brightness()) > 2,
                  "deadband": lambda text: text.count("avg=") >= 16}
        for name, settings in [("none", None), ("deadband", "[brightness]\ndeadband = 2\n")]:
            box = Sandbox(noisy, settings=settings)
            self.addCleanup(box.cleanup)
            program = self.start(box)
            program.wait_brightness(1)
            program.out.wait_text(enough[name], what=f"the measurements of {name!r}")
            program.key("Escape")
            output = program.finish()
            self.assertGreaterEqual(output.count("avg="), 8)
            writes[name] = len(program.brightness())
        self.assertGreater(writes["none"], 2, writes)
        self.assertEqual(writes["deadband"], 1, writes)

    def test_sample_and_release_shows_the_last_frame_while_the_camera_is_away(self):
        box = Sandbox(None, settings="[camera]\nrelease_between = 2\n")
        self.addCleanup(box.cleanup)
        image = os.path.join(box.path, "top-bright.ppm")
        write_ppm(image, 160, 120, lambda x, y: TOP if y < 60 else BOTTOM)
        box.scenario_path = os.path.join(box.path, "scenario.json")
        with open(box.scenario_path, "w") as f:
            json.dump(scenario(camera(image=image)), f)
        program = self.start(box)
        program.wait_journal("Stop 0")
        program.wait_title()
        width, height, rows = self.x.pixels(program.window)
        self.assertIn("Stop 0", box.journal())
        self.assertEqual((width, height), (160, 120))
        self.assertEqual({rows[y][x] for y in range(0, 58) for x in range(160)}, {TOP})
        self.assertEqual({rows[y][x] for y in range(62, 120) for x in range(160)}, {BOTTOM})
        # Opened again two seconds later, and released again.
        program.wait(lambda: box.journal().count("Stop 0") >= 2, 15, "a second sample")
        self.assertGreaterEqual(box.journal().count("Setup 0 160x120"), 2)
        program.key("Escape")
        program.finish()
        journal = box.journal()
        self.assertEqual(journal[:4], ["Setup 0 160x120", "SetVideoProcAmp 0 6 0 2",
                                       "SetVideoProcAmp 0 6 0 2", "Stop 0"])
        self.assertEqual(program.proc.returncode, 0)

    def test_scene_measure_moves_where_auto_exposure_keeps_the_frame_flat(self):
        auto = camera([{"at": 0, "value": 2}, {"at": 3, "value": 200}], autoExposure=True,
                      cameraControl={"4": {"min": -13, "max": 0, "delta": 1, "value": -6,
                                           "flags": 1}})
        seen = {}
        for measure in ("frame", "scene"):
            box = Sandbox(scenario(auto), settings=f"[light]\nmeasure = \"{measure}\"\n")
            self.addCleanup(box.cleanup)
            program = self.start(box)
            # Auto exposure brings 2 up to 128 (2^0 s) and 200 down to 100 (2^-7 s).
            final = {"frame": 39, "scene": 70}[measure]
            program.wait(lambda: final in program.brightness(), 20, f"{final} %")
            program.key("Escape")
            program.finish()
            seen[measure] = program.brightness()
            scenes = [l for l in program.stderr().splitlines() if l.startswith("scene=")]
            if measure == "scene":
                self.assertEqual(scenes[0], "scene=128")
                self.assertEqual(scenes[-1], "scene=12800")
            else:
                self.assertEqual(scenes, [])
        # Once exposed, the frame's mean gives 50 % and then 39 %, the scene 3 % and 70 %
        # (on the way the exposure is still moving).
        self.assertIn(50, seen["frame"])
        self.assertEqual(seen["frame"][-1], 39)
        self.assertIn(3, seen["scene"])
        self.assertEqual(seen["scene"][-1], 70)

    def test_the_wheel_offset_is_kept_and_restored_at_the_next_start(self):
        box = Sandbox(scenario(camera(fps=0.1)), settings="[brightness]\nremember_offset = true\n")
        self.addCleanup(box.cleanup)
        program = self.start(box)
        self.assertEqual(program.wait_brightness(1), [50])
        program.wheel(4, 3)
        self.assertEqual(program.wait_brightness(4), [50, 51, 52, 53])
        program.key("Escape")
        program.finish()
        state = os.path.join(box.state_home, "solmira", "offset")
        with open(state) as f:
            self.assertEqual(f.read(), "3\n")
        self.assertEqual(os.listdir(os.path.dirname(state)), ["offset"])  # no temporary left

        again = self.start(box)
        # The first measurement already carries the offset.
        self.assertEqual(again.wait_brightness(5), [50, 51, 52, 53, 53])
        again.key("Escape")
        self.assertIn("avg=128; ", again.finish())
        self.assertEqual(again.stderr(), "")

    def test_a_level_set_by_someone_else_becomes_that_monitors_offset(self):
        # Someone sets the panel to 80 at 5 s; the light falls at 8 s and rises at 11 s. The
        # second monitor follows its curve.
        panel = {"handle": 1281, "description": "Sim Panel", "min": 0, "current": 30,
                 "max": 100, "changes": [{"at": 5, "current": 80}]}
        other = {"handle": 1282, "description": "Other", "min": 0, "current": 30, "max": 100}
        light = camera([{"at": 0, "value": 128}, {"at": 8, "value": 64}, {"at": 11, "value": 191}])
        scene = {"displays": [{"handle": 65537, "physical": [panel, other]}], "cameras": [light]}
        curve = "[[monitor]]\nmatch = 1\ncurve = [[0, 0], [25, 5], [100, 100]]\n"
        seen = {}
        for follow in (False, True):
            settings = curve + ("[brightness]\nfollow_manual = true\nremember_offset = true\n"
                                if follow else "")
            box = Sandbox(scene, settings=settings)
            self.addCleanup(box.cleanup)
            program = self.start(box)
            program.wait(lambda: "SetMonitorBrightness 0x502 67" in box.journal(), 30,
                         "the light of 11 s")
            program.key("Escape")
            output = program.finish()
            self.assertEqual(program.stderr(), "")
            sets = [l.split()[1:] for l in box.journal() if l.startswith("SetMonitorBrightness")]
            seen[follow] = (sets, output)
            if follow:
                with open(os.path.join(box.state_home, "solmira", "monitor-offsets")) as f:
                    self.assertEqual(f.read(), "30 Sim Panel\n")
                # Kept, it is the panel's from the next start's first set on.
                again = self.start(box)
                again.wait(lambda: sum(l.startswith("SetMonitorBrightness")
                                       for l in box.journal()) >= len(sets) + 2,
                           30, "the first sets")
                again.key("Escape")
                again.finish()
                later = [l.split()[1:] for l in box.journal()
                         if l.startswith("SetMonitorBrightness")][len(sets):]
                self.assertEqual(later[:2], [["0x501", "80"], ["0x502", "37"]])
        plain, _ = seen[False]
        followed, output = seen[True]
        # Without following, the light of 8 s undoes the change: 25 %.
        self.assertEqual(plain, [["0x501", "50"], ["0x502", "37"], ["0x501", "25"],
                                 ["0x502", "5"], ["0x501", "74"], ["0x502", "67"]])
        # Following, 80 where 50 was set is an offset of +30 for the panel only.
        self.assertEqual(followed, [["0x501", "50"], ["0x502", "37"], ["0x501", "55"],
                                    ["0x502", "5"], ["0x501", "100"], ["0x502", "67"]])
        self.assertEqual(output.count("manual change"), 1)
        self.assertIn("Sim Panel: manual change to 80 %, offset now +30\n", output)

    def test_hidden_preview_maps_no_window_and_sigterm_ends_it_cleanly(self):
        colour_on = camera([{"at": 0, "value": 128}, {"at": 2, "value": 20}])
        colour_on["videoProcAmp"]["6"]["value"] = 1
        box = Sandbox(scenario(colour_on), settings='preview = "hidden"\n')
        self.addCleanup(box.cleanup)
        program = Program(self.x, box)
        self.addCleanup(program.kill)
        # The monitor follows the light as with a window on the screen.
        self.assertEqual(program.wait_brightness(2), [50, 7])
        # The window exists (its context does the preview's work) but is not mapped, and
        # was never drawn: its title is still the library's.
        windows = self.x.run("xdotool", "search", "--pid", str(program.proc.pid),
                             check=False).split()
        self.assertTrue(windows, "the program's window exists")
        for window in windows:
            self.assertIn("Map State: IsUnMapped", self.x.run("xwininfo", "-id", window))
            self.assertEqual(self.x.window_name(window), "GLFW Window")
        visible = self.x.run("xdotool", "search", "--onlyvisible", "--pid",
                             str(program.proc.pid), check=False)
        self.assertEqual(visible.split(), [])
        program.proc.send_signal(signal.SIGTERM)
        output = program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertNotIn("ESC", output)
        self.assertIn("windowsizefun(160, 120)", output)
        journal = box.journal()
        self.assertEqual(journal[-2:], ["SetVideoProcAmp 0 6 1 2", "Stop 0"])
        self.assertEqual(program.stderr(), "")


if __name__ == "__main__":
    unittest.main()
