#!/usr/bin/env python3
"""Makes the README's plot of a sensor-mode run: solmira-sim in an X server of its own, on
a simulated camera whose light rises, falls and comes back, with the wheel turned up and
later down while it runs. The program's own output is read unbuffered and every log line
is timestamped as it arrives; gnuplot then draws the light level (avg=) and the
brightness set on the monitor (SetMonitorBrightness) over time, with the wheel moves
(m_shift=) marked.

Usage: scripts/plot_sim_run.py [build-dir] [output.png]   (default docs/sim-run.png)
Needs Xvfb, openbox, xdotool and gnuplot (scripts/deps.sh installs them)."""

import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from harness import Sandbox, XServer, wait_until  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "sim-run.png")

DURATION = 30  # seconds of light after the camera is set up
WHEEL = [(9, 4, 15), (20, 5, 25)]  # (at seconds, X button: 4 away / 5 towards, notches)


def light(t):
    """The camera's light level at t seconds: a bright morning, a cloud, then dusk."""
    level = 140 + 50 * math.sin(t / 6)
    if 11 <= t < 15:
        level -= 80  # the cloud
    return max(5, min(250, int(level - max(0, t - 18) * 12)))


SCENARIO = {
    "displays": [{"handle": 65537, "physical": [
        {"handle": 1281, "description": "Sim Panel", "min": 0, "current": 30, "max": 100}]}],
    "cameras": [{"name": "Sim Camera", "sizes": [[640, 480], [160, 120]], "fps": 10,
                 "frames": [{"at": t, "value": light(t)} for t in range(DURATION + 2)]}],
}

PATTERNS = {
    "avg": re.compile(r"avg=(\d+); "),
    "set": re.compile(r"\nSetMonitorBrightness\((\d+)\)\n"),
    "shift": re.compile(r"\nm_brightness=(-?\d+); m_shift=(-?\d+)\n"),
    "start": re.compile(r"Capture kit: device 0: capturing at \d+x\d+\n"),
}


class Log:
    """The program's standard output as it arrives, each chunk with its arrival time.
    Unbuffered, each printf reaches the pipe on its own, so the time of the chunk that
    completes a log line is the time the program wrote it."""

    def __init__(self, fd):
        self.text = ""
        self.ends = []  # (end offset in text, arrival time)
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(fd,), daemon=True)
        self._thread.start()

    def _read(self, fd):
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            now = time.monotonic()
            with self._lock:
                self.text += chunk.decode(errors="replace")
                self.ends.append((len(self.text), now))

    def events(self, kind):
        """(arrival time, groups) of every line of that kind so far."""
        with self._lock:
            text, ends = self.text, list(self.ends)
        found = []
        for match in PATTERNS[kind].finditer(text):
            stamp = next(t for end, t in ends if end >= match.end())
            found.append((stamp, match.groups()))
        return found

    def join(self):
        self._thread.join(15)


def after(log, kind, seconds, start):
    """Waits for a line of that kind written `seconds` or more after `start`."""
    return wait_until(lambda: [e for e in log.events(kind) if e[0] - start >= seconds],
                      DURATION + 30, f"{kind} at {seconds} s")


box = Sandbox(SCENARIO)
x = XServer()
try:
    read_end, write_end = os.pipe()
    program = subprocess.Popen(["stdbuf", "-o0", os.path.join(build, "app", "solmira-sim")],
                               env=x.env(box.env()), stdin=subprocess.DEVNULL,
                               stdout=write_end)
    os.close(write_end)
    log = Log(read_end)
    window = x.window_of(program.pid)
    start = wait_until(lambda: log.events("start"), 20, "the camera set up")[0][0]
    for at, button, notches in WHEEL:
        after(log, "avg", at, start)
        x.xdotool("mousemove", "--window", window, 80, 60)
        x.xdotool("click", "--repeat", notches, "--delay", 20, button)
    after(log, "avg", DURATION, start)
    x.xdotool("windowactivate", "--sync", window)
    x.xdotool("key", "Escape")
    program.wait(15)
    log.join()
    os.close(read_end)
    if program.returncode != 0:
        sys.exit(f"solmira-sim exited with {program.returncode}")
finally:
    x.stop()
    box.cleanup()

avg = [(t - start, int(g[0])) for t, g in log.events("avg")]
sets = [(t - start, int(g[0])) for t, g in log.events("set")]
shifts = [(t - start, int(g[1])) for t, g in log.events("shift")]
# A wheel move is many notches in a row: each move is marked once, at its first notch,
# with the offset it left. The line at start-up, before any notch, changes nothing.
moves = []  # (time, offset before, offset after)
last_t, offset = None, 0
for t, shift in shifts:
    if shift == offset and not moves:
        continue
    if moves and t - last_t < 1.0:
        moves[-1] = (moves[-1][0], moves[-1][1], shift)
    else:
        moves.append((t, offset, shift))
    last_t, offset = t, shift
end = avg[-1][0]

with tempfile.TemporaryDirectory() as tmp:
    def data(name, rows):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.writelines(" ".join(str(v) for v in row) + "\n" for row in rows)
        return path

    avg_file = data("avg.dat", avg)
    # The monitor keeps each value until the next one is set.
    set_file = data("set.dat", sets + [(end, sets[-1][1])])
    marks = []
    for i, (t, before, shift) in enumerate(moves, 1):
        marks.append(f'set arrow {i} from {t:.2f}, graph 0 to {t:.2f}, graph 1 nohead '
                     f'dashtype 2 linewidth 1.5 linecolor rgb "#555555"')
        label = f"wheel {shift - before:+d} (offset {shift:+d})"
        marks.append(f'set label {i} "{label}" at {t + 0.3:.2f}, graph 0.95 left '
                     f'textcolor rgb "#333333"')
    script = "\n".join([
        f'set terminal pngcairo size 1000,500 font "Sans,12"',
        f'set output "{output}"',
        'set title "solmira-sim in sensor mode: light level and brightness"',
        'set xlabel "seconds after the camera is set up"',
        'set ylabel "light level (avg=, 0-255)" textcolor rgb "#1f77b4"',
        'set y2label "brightness (SetMonitorBrightness, %)" textcolor rgb "#d62728"',
        f"set xrange [0:{math.ceil(end)}]",
        # 255 on the left meets 100 % on the right: without an offset the two lines meet.
        "set yrange [0:255]",
        "set y2range [0:100]",
        "set ytics 0, 50 nomirror textcolor rgb '#1f77b4'",
        "set y2tics 0, 20 textcolor rgb '#d62728'",
        "set grid xtics ytics",
        "set key bottom left box opaque",
        *marks,
        f'plot "{avg_file}" using 1:2 with linespoints pointtype 7 pointsize 0.6 '
        f'linewidth 2 linecolor rgb "#1f77b4" title "light level (avg=)", '
        f'"{set_file}" using 1:2 axes x1y2 with steps linewidth 2.5 '
        f'linecolor rgb "#d62728" title "brightness set (SetMonitorBrightness)"',
    ])
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)

print(f"{output}: {len(avg)} measurements, {len(sets)} brightness settings, "
      f"wheel moves at {', '.join(f'{t:.1f} s' for t, _, _ in moves)}")
