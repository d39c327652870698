"""Soak of sensor mode on the sim platform, in an X server of its own: the light changes
every few frames, so nearly every measurement sets the monitors and starts the external
tool; two of the monitors miss a set now and then; the camera is unplugged for six
seconds of every thirty, the first time at the tenth second, and plugged back. While it runs, the program's resident memory,
open descriptors and threads are sampled; at the end it is sent SIGTERM.

Checked: memory, descriptors and threads stay flat after the warm-up, no child stays a
zombie, the measurements stop while the camera is unplugged and go on once it is back,
every journalled monitor set matches the printed one in order, the tool saw every
percentage, and the program ends with exit status 0 after putting the camera back.

The run lasts SOLMIRA_SOAK_SECONDS seconds (40 unless set; 600 for the full run). 40 s
is what the checks need: the baseline from 5 s to 10 s, where memory is long flat (it is
from the second second on); one unplug from 10 s to 16 s with its check; and 24 s of
camera after it, some 45 monitor sets, over which a leak of 16 kB a set grows the resident
size by more than 700 kB, well past the 512 kB slack; the descriptors and threads are
checked after each of those sets and after the camera came back."""

import os
import signal
import subprocess
import time
import unittest

from harness import DEADLINE, Sandbox, XServer, sim_exe, wait_exit, wait_until

SECONDS = float(os.environ.get("SOLMIRA_SOAK_SECONDS", "40"))
STEP = 0.25          # seconds between light changes; the camera makes 10 frames a second
GONE = 10.0          # the camera is unplugged from GONE for AWAY seconds, and again every CYCLE
AWAY = 6.0
CYCLE = 30.0
WARM_UP = 5.0        # seconds after the camera's set-up before the baseline is taken
SAMPLE = 0.5         # seconds between samples
RSS_SLACK_KB = 512   # page-sized noise; the short run sees a leak of 16 kB a set, the full one less

# Panels A and B share a display and miss every 7th and 5th call; C is reliable. All go
# to 100, so the value set on each is the percentage itself.
PANELS = {"0x501": 7, "0x502": 5, "0x503": 0}


def unplugged(t):
    return t >= GONE and (t - GONE) % CYCLE < AWAY


def light_steps(seconds):
    """Frame steps up to `seconds` (and a margin): a new light level every STEP seconds,
    far from the one two steps before, and the camera unplugged for part of each cycle."""
    steps = []
    i = 0
    t = 0.0
    while t < seconds + CYCLE:
        if not unplugged(t):
            steps.append({"at": round(t, 3), "value": 20 + (i * 73) % 216})
        elif not steps or "absent" not in steps[-1]:
            steps.append({"at": round(t, 3), "absent": True})
        i += 1
        t = i * STEP
    return steps


def scenario(seconds):
    def panel(handle, description):
        spec = {"handle": int(handle, 16), "description": description, "min": 0,
                "current": 50, "max": 100}
        if PANELS[handle]:
            spec["flaky"] = PANELS[handle]
        return spec
    return {
        "displays": [
            {"handle": 65537, "physical": [panel("0x501", "Soak Panel A"),
                                           panel("0x502", "Soak Panel B")]},
            {"handle": 65538, "physical": [panel("0x503", "Soak Panel C")]}],
        "cameras": [{"name": "Soak Camera", "sizes": [[160, 120]], "fps": 10,
                     "frames": light_steps(seconds),
                     "videoProcAmp": {"6": {"min": 0, "max": 1, "delta": 1, "value": 1}}}]}


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0])


def zombie_children(pid):
    zombies = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # a process that ended meanwhile
        # The command may hold spaces and parentheses; the fields follow its last ")".
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == pid and state == "Z":
            zombies.add(int(entry))
    return zombies


class Sample:
    def __init__(self, at, pid, sets):
        self.at = at
        self.rss_kb, self.threads = status_fields(pid)
        self.fds = open_descriptors(pid)
        self.zombies = zombie_children(pid)
        self.sets = sets


def open_descriptors(pid):
    """The program's descriptors, less the pidfds its reaper holds for tools still running:
    those come and go with the tools, and the zombie checks below see that each is reaped."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue  # closed while listed
        if target != "anon_inode:[pidfd]":
            count += 1
    return count


class SoakTest(unittest.TestCase):
    def test_soak(self):
        x = XServer(wm=False)
        self.addCleanup(x.stop)
        box = Sandbox(scenario(SECONDS))
        self.addCleanup(box.cleanup)
        out_path = os.path.join(box.path, "stdout.txt")
        err_path = os.path.join(box.path, "stderr.txt")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen([sim_exe()], env=x.env(box.env()), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))

        def sets():
            return [l for l in box.journal() if l.startswith("SetMonitorBrightness ")]

        # Times below count from the camera's set-up as the journal shows it; they are
        # never ahead of the camera's own, which starts a little earlier.
        wait_until(lambda: "Setup 0 160x120" in box.journal(), DEADLINE, "the camera's set-up",
                   proc, lambda: open(err_path).read())
        start = time.monotonic()
        samples = []
        while True:
            now = time.monotonic() - start
            if now >= SECONDS:
                break
            self.assertIsNone(proc.poll(), "the program ended during the soak")
            samples.append(Sample(now, proc.pid, len(sets())))
            time.sleep(SAMPLE)

        # No zombie: a tool that just ended may be seen once before it is reaped, never
        # twice a second apart; and none is left once the last has had its time.
        for i, sample in enumerate(samples):
            later = [s for s in samples[i:] if s.at >= sample.at + 1.0][:1]
            if later:
                self.assertFalse(sample.zombies & later[0].zombies,
                                 f"zombies at {sample.at:.1f} s and a second later")
        wait_until(lambda: not zombie_children(proc.pid), DEADLINE, "no zombie children")

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(wait_exit(proc, what="solmira-sim after SIGTERM"), 0)

        # Flat after the warm-up: descriptors and threads exactly or nearly (a tool's
        # reaper thread lives as long as the tool), memory within allocator noise.
        base = [s for s in samples if s.at >= WARM_UP]
        self.assertGreater(len(base), 10, "samples after the warm-up")
        rss_base = max(s.rss_kb for s in base[:10])
        summary = (f"rss {base[0].rss_kb}..{max(s.rss_kb for s in base)} kB, "
                   f"fds {sorted({s.fds for s in base})}, "
                   f"threads {sorted({s.threads for s in base})}")
        print(f"soak of {SECONDS:.0f} s: {summary}")
        for s in base:
            self.assertLessEqual(s.rss_kb, rss_base + RSS_SLACK_KB, f"rss at {s.at:.1f} s; {summary}")
            self.assertEqual(s.fds, base[0].fds, f"descriptors at {s.at:.1f} s; {summary}")
            self.assertLessEqual(s.threads, base[0].threads + 2, f"threads at {s.at:.1f} s")

        # Unplugged: no set from 2 s after the camera goes until just before it is back;
        # plugged back: sets again within the next part of the cycle.
        def sets_at(t):
            return max((s.sets for s in samples if s.at <= t), default=0)
        gone = GONE
        checked = 0
        while gone + CYCLE <= SECONDS:
            back = gone + AWAY
            self.assertEqual(sets_at(gone + 2.0), sets_at(back - 0.5),
                             f"monitors set while the camera was unplugged at {gone:.0f} s")
            self.assertGreater(sets_at(gone + CYCLE - 1.0), sets_at(back - 0.5),
                               f"no set after the camera came back at {back:.0f} s")
            checked += 1
            gone += CYCLE
        self.assertGreaterEqual(checked, 1,
                                f"unplug cycles checked (a run of {GONE + CYCLE:g} s at least)")

        # Every set in the journal is printed, in the same order; nearly every
        # measurement sets: at least one in two of the half seconds the camera is there.
        journal = box.journal()
        journalled = [int(l.split()[2]) for l in journal if l.startswith("SetMonitorBrightness ")]
        with open(out_path) as f:
            printed = [int(part.split(")")[0]) for part in f.read().split("\nSetMonitorBrightness(")[1:]]
        self.assertEqual(journalled, printed)
        present = sum(0.01 for k in range(int(SECONDS * 100)) if not unplugged(k / 100))
        per_panel = {h: [int(l.split()[2]) for l in journal
                         if l.startswith(f"SetMonitorBrightness {h} ")] for h in PANELS}
        self.assertGreater(len(per_panel["0x503"]), present / 0.5 / 2, "sets on panel C")
        self.assertEqual(per_panel["0x501"], per_panel["0x503"])
        self.assertEqual(per_panel["0x502"], per_panel["0x503"])

        # The tool saw every percentage (each run of it is on its own, so order is not
        # promised).
        calls = box.tool_calls(expect=len(per_panel["0x503"]))
        self.assertEqual(sorted(calls), sorted(f"SetBrightness {p}" for p in per_panel["0x503"]))
        print(f"{len(journalled)} monitor sets, {len(calls)} runs of the tool, "
              f"{checked} unplug cycles")

        # Ended as Esc ends it: colour put back on the camera, and the camera stopped.
        self.assertEqual(journal[-2:], ["SetVideoProcAmp 0 6 1 2", "Stop 0"])


if __name__ == "__main__":
    unittest.main()
