"""Every way sensor mode of the sim program can end puts the camera back: stop signals
that come twice, at random moments; a reader of its output that goes away; standard
descriptors closed at start; a tool that never returns under a low process limit; Ctrl+\\;
a run killed outright, whose camera the next run puts back from the record kept in the
state folder. Also what the tool inherits, and output that reaches a pipe while the
program runs."""

import os
import random
import signal
import stat
import subprocess
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Lines, Sandbox, XServer, XServerTestCase, sim_exe, wait_until
from sensor_mode_test import Program

USAGE = "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]"
MONITOR = {"handle": 65537, "physical": [
    {"handle": 1281, "description": "Sim Panel", "min": 0, "current": 30, "max": 100}]}
# Light that changes at every measurement (one each 0.5 s), so that each one makes a
# request, and with it a start of the tool: a new level with every frame (10 a second),
# rising by 2 and starting over every 10 s, so that two measurements at least 0.5 s and
# less than 10 s apart never see the same level, nor (5 frames rising by 10) the same
# percentage. Levels that took turns would be seen alike by measurements a whole number
# of turns apart, and the monitor set only every few seconds. Five minutes of it.
CHANGING = [{"at": round(0.1 * i, 1), "value": 20 + 2 * (i % 100)} for i in range(3000)]


def parents(path):
    """The folders above `path`, from the root down."""
    folders = []
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        folders.insert(0, folder)
        if folder == os.path.dirname(folder):
            return folders
        folder = os.path.dirname(folder)


def scenario(frames=None):
    # The colour is on until the set-up switches it off; putting the camera back switches
    # it on again, just before the camera is stopped.
    return {"displays": [MONITOR], "cameras": [{
        "name": "Sim Camera", "sizes": [[160, 120]], "fps": 10,
        "frames": frames or [{"at": 0, "value": 128}],
        "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1}}}]}


PUT_BACK = ["SetVideoProcAmp 0 6 1 2", "Stop 0"]


def put_back(journal):
    """The camera was set up, its colour switched off, and at the end put back."""
    return ("Setup 0 160x120" in journal and "SetVideoProcAmp 0 6 0 2" in journal
            and journal[-2:] == PUT_BACK)


def set_tool(box, script):
    tool = os.path.join(box.bindir, "nircmd")
    with open(tool, "w") as f:
        f.write(script)
    os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def children(pid):
    """The pids of the children of every thread of process `pid`."""
    pids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class EndingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No window manager: the program's window is never looked at here, and the many
        # runs start faster without one.
        cls.x = XServer(wm=False)

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def sandbox(self, scenario_=None):
        box = Sandbox(scenario(CHANGING) if scenario_ is None else scenario_)
        self.addCleanup(box.cleanup)
        return box

    def start(self, box, command=None, stdout=subprocess.PIPE, env=None, **popen):
        proc = subprocess.Popen(command or [sim_exe()], env=self.x.env(box.env(env)),
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, text=True, **popen)
        self.addCleanup(self.kill, proc)
        return proc

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def wait_measured(self, box, count=1, proc=None):
        """Waits for `count` monitor settings; fails at once if `proc` ends first."""
        wait_until(lambda: sum(l.startswith("SetMonitorBrightness") for l in box.journal())
                   >= count, what=f"{count} measurements", proc=proc,
                   output=lambda: "\n".join(box.journal()[-5:]))

    def test_two_stop_signals_at_random_moments(self):
        pairs = [(signal.SIGHUP, signal.SIGHUP), (signal.SIGTERM, signal.SIGTERM),
                 (signal.SIGINT, signal.SIGTERM)]
        runs = [pair for pair in pairs for _ in range(17)]  # 51 runs
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        delays = [rng.uniform(0.005, 1.5) for _ in runs]

        def one(i):
            first, second = runs[i]
            box = Sandbox(scenario())
            try:
                proc = subprocess.Popen([sim_exe()], env=self.x.env(box.env()),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
                out = Lines(proc.stdout)
                # The stop handlers are installed right after the usage line.
                out.wait_for(USAGE)
                time.sleep(delays[i])
                proc.send_signal(first)
                time.sleep(0.001)
                proc.send_signal(second)
                try:
                    proc.wait(60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    out.wait_closed()
                    proc.stdout.close()
                return (f"{first.name}+{second.name} after {delays[i]:.3f} s",
                        proc.returncode, box.journal())
            finally:
                box.cleanup()

        # Six at a time; each run is mostly waiting.
        with ThreadPoolExecutor(6) as pool:
            results = list(pool.map(one, range(len(runs))))
        failed = [(what, rc, journal[-3:]) for what, rc, journal in results
                  if rc != 0 or not put_back(journal)]
        self.assertEqual(len(failed), 0, f"of {len(results)} runs, seed {seed}: {failed}")
        self.assertEqual(len(results), 51)

    def test_a_reader_that_goes_away_then_sigterm(self):
        readers = [("head -c 1", ["head", "-c", "1"]), ("sleep 1", ["sleep", "1"])]
        for name, reader_command in readers:
            with self.subTest(name):
                box = self.sandbox()
                reader = subprocess.Popen(reader_command, stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL)
                proc = self.start(box, stdout=reader.stdin)
                reader.stdin.close()
                reader.wait(30)
                # Measurements go on writing into the pipe that has no reader now.
                before = len(box.journal())
                wait_until(lambda: len(box.journal()) >= before + 3, what="more measurements")
                self.assertIsNone(proc.poll())
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 0, err)
                self.assertTrue(put_back(box.journal()), box.journal()[-3:])

    def test_one_shot_into_a_closed_pipe(self):
        box = self.sandbox({"displays": [MONITOR]})
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            run = subprocess.run([sim_exe(), "-1", "40"], env=box.env(), stdout=write_end,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)
        finally:
            os.close(write_end)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(box.journal()[0], "SetMonitorBrightness 0x501 40")

    def test_closed_standard_descriptors(self):
        for redirect in (">&-", "2>&-", "<&-"):
            for mode in ("sensor", "one-shot"):
                with self.subTest(redirect=redirect, mode=mode):
                    box = self.sandbox()
                    args = ["-1", "40"] if mode == "one-shot" else []
                    # exec: the shell becomes the program, with that descriptor closed.
                    command = ["sh", "-c", f'exec "$@" {redirect}', "sh", sim_exe(), *args]
                    proc = self.start(box, command, stdout=subprocess.DEVNULL)
                    if mode == "sensor":
                        self.wait_measured(box, proc=proc)
                        proc.send_signal(signal.SIGTERM)
                    proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 0)
                    journal = box.journal()
                    # Only the journal's own lines are in the journal, none of the
                    # program's output.
                    strays = [l for l in journal if not l.split(" ")[0].isalpha()
                              or "Solmira" in l or "avg=" in l]
                    self.assertEqual(strays, [])
                    if mode == "sensor":
                        self.assertTrue(put_back(journal), journal[-3:])
                    else:
                        self.assertEqual(journal[0], "SetMonitorBrightness 0x501 40")

    def test_the_tool_sees_only_the_standard_descriptors(self):
        box = self.sandbox()
        fds_log = os.path.join(box.path, "fds")
        # `ls` lists through a descriptor of its own, the lowest free one: with only 0-2
        # inherited that is 3, and nothing else is there.
        set_tool(box, f"#!/bin/sh\nexec ls /proc/self/fd >> '{fds_log}'\n")
        proc = self.start(box)
        wait_until(lambda: box.lines(fds_log).count("3") >= 2, what="two starts of the tool")
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
        lines = box.lines(fds_log)
        self.assertEqual(set(lines), {"0", "1", "2", "3"}, lines)

    def test_a_tool_that_never_returns_under_a_low_process_limit(self):
        box = self.sandbox()
        pids = os.path.join(box.path, "tool-pids")
        # Its output elsewhere: the hung tool must not hold the test's pipes open.
        set_tool(box, f"#!/bin/sh\necho $$ >> '{pids}'\nexec sleep 1000 >/dev/null 2>&1\n")

        def end_tools():
            for pid in box.lines(pids):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end_tools)
        # The process limit does not hold for root: the program then runs as nobody.
        # The sandbox is made for its journal, and the X server takes any local client.
        command = ["prlimit", "--nproc=40", sim_exe()]
        if os.geteuid() == 0:
            unreachable = [d for d in parents(sim_exe()) if not os.stat(d).st_mode & stat.S_IXOTH]
            if unreachable:
                self.skipTest(f"nobody cannot reach the program: {unreachable[0]} is closed to others")
            for path in (box.path, box.bindir):
                os.chmod(path, 0o777)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        # Mesa's software renderer draws with one thread, so the count stays the same.
        proc = self.start(box, command, env={"LP_NUM_THREADS": "1"})
        err_lines = Lines(proc.stderr)
        # The first measurement starts the tool, and so does each one after it; more than
        # 8 still running, and a start is skipped with a line.
        self.wait_measured(box, 2, proc)
        first_threads = threads(proc.pid)
        most_threads = first_threads
        most_children = len(children(proc.pid))

        def sample():
            nonlocal most_threads, most_children
            most_threads = max(most_threads, threads(proc.pid))
            most_children = max(most_children, len(children(proc.pid)))

        def skipped():
            return [l for l in err_lines.all() if l.startswith("shell: nircmd not started: ")]

        def settings():
            return sum(l.startswith("SetMonitorBrightness") for l in box.journal())
        # Sampled every 20 ms from the second start on, until seven starts (those of the
        # 10th to the 16th setting) have been skipped with 9 tools still running: a thread
        # or a child that a skipped start leaves behind shows at once.
        printed = lambda: "\n".join(err_lines.all())
        wait_until(lambda: sample() or skipped(), what="a skipped start of the tool",
                   proc=proc, output=printed)
        wait_until(lambda: sample() or settings() >= 16, what="16 measurements", proc=proc,
                   output=printed)
        self.assertIsNone(proc.poll())
        self.assertEqual(most_children, 9)
        # No thread more than after the second start of the tool.
        self.assertLessEqual(most_threads, first_threads)
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)
        err_lines.wait_closed()
        self.assertEqual(proc.returncode, 0, "\n".join(err_lines.all()))
        self.assertTrue(put_back(box.journal()), box.journal()[-3:])
        skipped = [l for l in err_lines.all() if l.startswith("shell: nircmd not started: ")]
        self.assertEqual(set(skipped), {"shell: nircmd not started: 9 earlier starts still run"})

    def test_output_reaches_a_pipe_within_a_pass(self):
        box = self.sandbox()
        proc = self.start(box)
        data = bytearray()
        lock = threading.Lock()

        def read():
            while chunk := os.read(proc.stdout.fileno(), 4096):
                with lock:
                    data.extend(chunk)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # Each measurement journals its setting after it wrote "avg=N; " (no line break);
        # the text is in the pipe one pass (33 ms) later, here given 0.3 s. The first
        # setting comes from the wheel's registration, before any measurement.
        def seen():
            with lock:
                return data.count(b"avg=")
        for count in range(2, 7):
            self.wait_measured(box, count, proc)
            given = time.monotonic() + 0.3
            while seen() < count - 1 and time.monotonic() < given:
                time.sleep(0.005)
            self.assertGreaterEqual(seen(), count - 1, bytes(data[-200:]))
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)
        reader.join(10)



# A camera with the three properties the program changes: colour, white balance and
# exposure, each with a value of its own.
OWN = {"SetVideoProcAmp 0 6": "1 2", "SetVideoProcAmp 0 7": "4600 1",
       "SetCameraControl 0 4": "-6 1"}
RECORDED_CAMERA = {
    "name": "Sim Camera", "sizes": [[160, 120]], "fps": 10,
    "frames": [{"at": 0, "value": 128}],
    "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1, "flags": 2},
                     "7": {"min": 2800, "max": 6500, "delta": 10, "value": 4600, "flags": 1}},
    "cameraControl": {"4": {"min": -13, "max": -1, "delta": 1, "value": -6, "flags": 1}}}


def last_values(journal):
    """The last value and flags set on each property that was set."""
    last = {}
    for line in journal:
        if line.startswith(("SetVideoProcAmp", "SetCameraControl")):
            words = line.split()
            last[" ".join(words[:3])] = " ".join(words[3:])
    return last


def own_values(journal):
    """What the camera's own values are, for each property set in `journal`."""
    return {p: OWN[p] for p in last_values(journal)}


class KilledRunTest(XServerTestCase):
    """A run that is killed (SIGKILL) leaves the camera changed and its record in the state
    folder; the next run puts the camera back from it first, and at its own clean end puts
    it back again and removes the record."""

    def sandbox(self):
        box = Sandbox({"displays": [MONITOR], "cameras": [RECORDED_CAMERA]})
        self.addCleanup(box.cleanup)
        return box

    def start(self, box, env=None):
        program = Program(self.x, box, env=env)
        self.addCleanup(program.kill)
        return program

    @staticmethod
    def records(box):
        folder = os.path.join(box.state_home, "solmira")
        if not os.path.isdir(folder):
            return []
        return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                      if n.startswith("camera-"))

    def clean_run(self, box, after):
        """A run ended by SIGTERM once it measured; returns its journal and stderr."""
        program = self.start(box)
        program.wait(lambda: any(l.startswith("SetMonitorBrightness")
                                 for l in box.journal()[after:]), what="a measurement")
        program.proc.send_signal(signal.SIGTERM)
        program.finish()
        self.assertEqual(program.proc.returncode, 0)
        return box.journal()[after:], program.stderr()

    def test_killed_at_random_moments_then_a_clean_run_puts_every_property_back(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        runs = [((), rng.uniform(0.02, 1.2)) for _ in range(2)]
        runs += [(("1", "5"), rng.uniform(0.0, 0.5)) for _ in range(2)]
        for keys, delay in runs:
            with self.subTest(f"keys {keys}, killed {delay:.3f} s after, seed {seed}"):
                box = self.sandbox()
                killed = self.start(box)
                killed.out.wait_for(USAGE)
                if keys:
                    killed.wait_brightness(1)
                    killed.shown()
                    for key in keys:
                        before = len(box.journal())
                        killed.key(key)
                        killed.wait(lambda: any(l.startswith(("SetCameraControl 0 4",
                                                              "SetVideoProcAmp 0 7"))
                                                for l in box.journal()[before:]), what=key)
                time.sleep(delay)
                killed.proc.kill()
                killed.proc.wait()
                left = box.journal()
                changed = "SetVideoProcAmp 0 6 0 2" in left
                # The record is written just before the first change: killed between the
                # two, it is there with nothing changed yet.
                recorded = len(self.records(box))
                self.assertIn(recorded, (1,) if changed else (0, 1), left)

                journal, stderr = self.clean_run(box, len(left))
                self.assertEqual(stderr, "")
                setup = journal.index("Setup 0 160x120")
                if recorded:
                    # The record's values, the camera's own, before anything else.
                    self.assertEqual(sorted(journal[setup + 1:setup + 4]),
                                     sorted(f"{p} {v}" for p, v in OWN.items()))
                self.assertEqual(last_values(journal), own_values(journal))
                self.assertEqual(journal[-1], "Stop 0")
                self.assertEqual(self.records(box), [])

    def test_a_record_of_a_camera_that_is_not_there_survives_a_run(self):
        box = self.sandbox()
        folder = os.path.join(box.state_home, "solmira")
        os.makedirs(folder)
        other = os.path.join(folder, "camera-0123456789abcdef")
        text = "solmira camera record 1\nidentity sim /elsewhere.json camera 0\n6 0 2\n"
        with open(other, "w") as f:
            f.write(text)
        journal, stderr = self.clean_run(box, 0)
        self.assertEqual(stderr, "")
        self.assertEqual(last_values(journal), own_values(journal))
        self.assertEqual(self.records(box), [other])
        with open(other) as f:
            self.assertEqual(f.read(), text)

    def test_a_corrupt_record_is_said_in_one_line_and_left_in_place(self):
        box = self.sandbox()
        killed = self.start(box)
        killed.wait_journal("SetVideoProcAmp 0 6 0 2")
        killed.proc.kill()
        killed.proc.wait()
        [record] = self.records(box)
        with open(record, "w") as f:
            f.write("solmira camera record 1\nid")
        journal, stderr = self.clean_run(box, len(box.journal()))
        self.assertEqual(stderr.count("\n"), 1, stderr)
        self.assertTrue(stderr.startswith(
            f"solmira: {record}: the camera's own settings cannot be read (it ends in the "
            "middle of a line); left in place"), stderr)
        # This run's own changes are still put back.
        self.assertEqual(journal[-2:], PUT_BACK)
        self.assertEqual(self.records(box), [record])
        with open(record) as f:
            self.assertEqual(f.read(), "solmira camera record 1\nid")

    def test_ctrl_backslash_ends_sensor_mode_and_puts_the_camera_back(self):
        box = self.sandbox()
        program = self.start(box)
        program.wait_brightness(1)
        program.proc.send_signal(signal.SIGQUIT)
        program.finish()
        self.assertEqual(program.proc.returncode, 0)
        self.assertEqual(box.journal()[-2:], PUT_BACK)
        self.assertEqual(last_values(box.journal()), own_values(box.journal()))
        self.assertEqual(self.records(box), [])


if __name__ == "__main__":
    unittest.main()
