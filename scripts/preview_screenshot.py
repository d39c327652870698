#!/usr/bin/env python3
"""Makes the README's picture of sensor mode: solmira-sim on the scenario docs/sensor-mode.json,
a simulated camera that sees a window with a bright sky over a dark room, in an X server of
its own with openbox, shot with its title bar once the preview has been drawn a few times.
The camera's image, docs/sensor-mode.ppm, is written first from scene() below, so that
`SOLMIRA_SIM=docs/sensor-mode.json ./build/app/solmira-sim` shows what the picture shows.

Usage: scripts/preview_screenshot.py [build-dir] [output.png]   (default docs/sensor-mode.png)"""

import json
import os
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from harness import MAGICK, Lines, Sandbox, XServer, wait_until  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "sensor-mode.png")
SCENARIO = os.path.join(root, "docs", "sensor-mode.json")
WIDTH, HEIGHT = 160, 120


def scene(x, y):
    """A window frame on a dark wall, with a sky that brightens toward the horizon."""
    in_window = 30 <= x < 130 and 14 <= y < 80
    frame = 26 <= x < 134 and 10 <= y < 84 and not in_window
    if in_window:
        t = (y - 14) / 66
        return (int(90 + 150 * t), int(150 + 90 * t), 235)
    if frame:
        return (200, 190, 170)
    return (40 + y // 6, 34 + y // 7, 30 + y // 8)


with open(SCENARIO) as f:
    scenario = json.load(f)
camera = scenario["cameras"][0]
image = os.path.join(os.path.dirname(SCENARIO), camera["image"])
with open(image, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT))
    f.write(bytes(c for y in range(HEIGHT) for x in range(WIDTH) for c in scene(x, y)))
# The sandbox keeps the scenario in a folder of its own: the image is named by its full path.
camera["image"] = image

box = Sandbox(scenario)
x = XServer()
try:
    program = subprocess.Popen([os.path.join(build, "app", "solmira-sim")],
                               env=x.env(box.env()), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
    out = Lines(program.stdout)  # keeps the pipe drained
    window = x.window_of(program.pid)
    # A few drawing passes, so that the title shows a settled rate.
    def passes():
        name = x.window_name(window)
        return name.startswith("Solmira (") and int(name.rsplit(" ", 1)[1]) >= 60
    wait_until(passes, 30, "a few drawing passes")
    os.makedirs(os.path.dirname(output), exist_ok=True)
    title = x.window_name(window)
    x.screenshot(window, output, frame=True)
    # Twice the size, pixel for pixel, so that the small window reads well on a page.
    subprocess.run([MAGICK, output, "-filter", "point", "-resize", "200%", output],
                   check=True)
    x.xdotool("windowactivate", "--sync", window)
    x.xdotool("key", "Escape")
    program.wait(15)
    program.stdout.close()
finally:
    x.stop()
    box.cleanup()
print(f"{output}: {title}")
