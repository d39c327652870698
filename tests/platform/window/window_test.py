"""The windowing layer in a real X server, through the window_probe program: callbacks at
registration, key codes, auto-repeat, sticky keys, the wheel, minimise, resize, close, the
clock and the framebuffer."""

import os
import subprocess
import tempfile
import time
import unittest

from harness import DEADLINE, Lines, XServerTestCase, wait_until

PROBE = os.environ.get("SOLMIRA_WINDOW_PROBE", "")

ICONIFIED, OPENED = 0x20003, 0x20001
BITS = range(0x20005, 0x2000B)  # red, green, blue, alpha, depth, stencil


class Probe:
    def __init__(self, x, *args, env=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([PROBE, *map(str, args)], env=env or x.env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.out = Lines(self.proc.stdout)
        self.x = x

    def ready(self):
        self.out.wait_for("ready")
        self.window = self.x.window_of(self.proc.pid, proc=self.proc,
                                       output=lambda: "\n".join(self.out.all()))
        return self

    def command(self, text):
        """Sends one command and returns its answer line."""
        start = len(self.out.all())
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        answer = self.out.wait_for(
            lambda l: not l.startswith(("key ", "wheel ", "size ")), start=start,
            what=f"the window probe's answer to {text!r}")
        return self.out.all()[answer]

    def param(self, number):
        return int(self.command(f"param {number}").split()[-1])

    def poll_until(self, predicate, timeout=DEADLINE):
        """Polls until a callback line satisfies `predicate`; returns all lines so far."""
        start = len(self.out.all())
        def seen():
            self.command("poll")
            return any(predicate(l) for l in self.out.all()[start:])
        wait_until(seen, timeout, "a callback line")
        return self.out.all()

    def callbacks(self, start=0):
        return [l for l in self.out.all()[start:] if l.startswith(("key ", "wheel ", "size "))]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(DEADLINE)
        self.proc.stdout.close()
        self.proc.stderr.close()


class WindowTest(XServerTestCase):
    def setUp(self):
        # A new keymap makes the window manager ungrab and grab again all its key bindings,
        # a while after the change, and a shortcut typed meanwhile (Alt+F4) goes to the
        # window instead; so the keymap is set only when a test left another one.
        if "layout:     us\n" not in self.x.run("setxkbmap", "-query"):
            self.x.run("setxkbmap", "us")
        self.probe = Probe(self.x).ready()

    def tearDown(self):
        self.probe.close()

    def keys(self, *keysyms, filter_numlock=True):
        """Types the keys and returns the key lines they gave, once the last key's release
        has been seen."""
        start = len(self.probe.out.all())
        self.x.xdotool("key", "--clearmodifiers", *keysyms)
        self.probe.poll_until(lambda l: l.startswith("key ") and l.endswith(" 0") and
                              not (filter_numlock and l == "key 319 0"))
        # The release of a modifier comes after the key it modified; give it a poll too.
        self.probe.command("poll")
        lines = [l for l in self.probe.callbacks(start) if l.startswith("key ")]
        if filter_numlock:  # xdotool toggles Num Lock around keypad keys
            lines = [l for l in lines if not l.startswith("key 319 ")]
        return lines

    def test_registration_reports_wheel_and_size_at_once(self):
        self.assertEqual(self.probe.out.all(),
                         ["init 1", "open 1", "wheel 0", "size 160 120", "ready"])
        self.assertEqual(self.x.window_name(self.probe.window), "GLFW Window")
        self.assertEqual(self.probe.param(OPENED), 1)
        self.assertEqual(self.probe.param(ICONIFIED), 0)

    def test_new_window_is_black_and_framebuffer_falls_back_to_the_display(self):
        # 24 bits a channel are asked for; Xvfb offers 8, and the window opens all the same.
        self.assertEqual([self.probe.param(b) for b in BITS], [8, 8, 8, 8, 24, 8])
        width, height, rows = self.x.pixels(self.probe.window)
        self.assertEqual((width, height), (160, 120))
        self.assertEqual({p for row in rows for p in row}, {(0, 0, 0)})
        # No wish at all still gives colour.
        bare = Probe(self.x, 0, 0, 0, 0, 0, 0).ready()
        try:
            self.assertEqual([bare.param(b) for b in BITS[:3]], [8, 8, 8])
        finally:
            bare.close()

    def test_key_codes(self):
        cases = [
            (["q"], [81]), (["shift+q"], [287, 81]), (["a"], [65]), (["z"], [90]),
            (["1"], [49]), (["exclam"], [287, 49]), (["space"], [32]), (["minus"], [45]),
            (["equal"], [61]), (["bracketleft"], [91]), (["bracketright"], [93]),
            (["backslash"], [92]), (["semicolon"], [59]), (["apostrophe"], [39]),
            (["grave"], [96]), (["comma"], [44]), (["period"], [46]), (["slash"], [47]),
            (["Escape"], [257]), (["F1"], [258]), (["F2"], [259]), (["F12"], [269]),
            (["Up"], [283]), (["Down"], [284]), (["Left"], [285]), (["Right"], [286]),
            # xdotool holds the left modifier together with a right one.
            (["Shift_L"], [287]), (["Shift_R"], [287, 288]), (["Control_L"], [289]),
            (["Control_R"], [289, 290]), (["Alt_L"], [291]), (["Alt_R"], [291, 292]),
            (["Tab"], [293]),
            (["Return"], [294]), (["BackSpace"], [295]), (["Insert"], [296]),
            (["Delete"], [297]), (["Prior"], [298]), (["Next"], [299]), (["Home"], [300]),
            (["End"], [301]),
            *[([f"KP_{d}"], [302 + d]) for d in range(10)],
            (["KP_Divide"], [312]), (["KP_Multiply"], [313]), (["KP_Subtract"], [314]),
            (["KP_Add"], [315]), (["KP_Decimal"], [316]), (["KP_Equal"], [317]),
            (["KP_Enter"], [318]), (["Scroll_Lock"], [321]), (["Pause"], [322]),
            (["Super_L"], [323]), (["Super_R"], [323, 324]), (["Menu"], [325]),
            (["Caps_Lock", "Caps_Lock"], [320, 320]),
        ]
        for keysyms, codes in cases:
            with self.subTest(keys=keysyms):
                lines = self.keys(*keysyms)
                self.assertEqual(sorted(int(l.split()[1]) for l in lines if l.endswith(" 1")),
                                 sorted(codes), lines)
                # Every press is released again, with the same code.
                self.assertEqual(sorted(l[:-2] for l in lines if l.endswith(" 1")),
                                 sorted(l[:-2] for l in lines if l.endswith(" 0")), lines)
        self.assertEqual(self.keys("Num_Lock", "Num_Lock", filter_numlock=False),
                         ["key 319 1", "key 319 0", "key 319 1", "key 319 0"])

    def test_key_codes_follow_the_layout(self):
        cases = [
            # German: the character the key gives, in upper case.
            ("de", [("z", 90), ("y", 89), ("odiaeresis", 214), ("Adiaeresis", 196),
                    ("ssharp", 223), ("udiaeresis", 220)]),
            # Russian: characters outside Latin-1 give the key's letter on a US keyboard.
            ("ru", [("Cyrillic_shorti", 81), ("Cyrillic_ka", 82), ("Cyrillic_yeru", 83)]),
        ]
        try:
            for layout, keys in cases:
                self.x.run("setxkbmap", layout)
                for keysym, code in keys:
                    with self.subTest(layout=layout, key=keysym):
                        presses = [l for l in self.keys(keysym) if l.endswith(" 1")]
                        self.assertEqual(presses[-1], f"key {code} 1")
        finally:
            self.x.run("setxkbmap", "us")

    def test_held_key_is_one_press_and_one_release(self):
        # The server repeats a held key: xev, as a control, sees many presses.
        self.probe.close()
        xev = subprocess.Popen(["xev", "-event", "keyboard"], env=self.x.env(),
                               stdout=subprocess.PIPE, text=True)
        xev_out = Lines(xev.stdout)
        xev_out.wait_for(lambda l: l.startswith("KeymapNotify"))  # has the focus
        self.x.xdotool("keydown", "a")
        xev_out.wait_for(lambda l: l.startswith("KeyPress"))
        xev_out.wait_for(lambda l: l.startswith("KeyPress"),
                         start=xev_out.wait_for(lambda l: l.startswith("KeyRelease")) + 1)
        self.x.xdotool("keyup", "a")
        xev.terminate()
        xev.wait()
        xev.stdout.close()

        self.probe = Probe(self.x).ready()
        self.x.xdotool("keydown", "a")
        self.probe.poll_until(lambda l: l == "key 65 1")
        held_until = time.monotonic() + 1.5  # well past the server's repeat delay
        while time.monotonic() < held_until:
            self.probe.command("poll")
            time.sleep(0.03)
        self.assertEqual(self.probe.command("getkey 65"), "getkey 65 1")
        self.x.xdotool("keyup", "a")
        self.probe.poll_until(lambda l: l == "key 65 0")
        self.assertEqual([l for l in self.probe.callbacks() if l.startswith("key ")],
                         ["key 65 1", "key 65 0"])

    def test_sticky_keys(self):
        # A press released before the query is reported once while sticky keys are on.
        self.x.xdotool("key", "Escape")
        self.probe.poll_until(lambda l: l == "key 257 0")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 1")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 0")
        # A held key is down at every query; its release leaves one sticky report.
        self.x.xdotool("keydown", "Escape")
        self.probe.poll_until(lambda l: l == "key 257 1")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 1")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 1")
        self.x.xdotool("keyup", "Escape")
        self.probe.poll_until(lambda l: l == "key 257 0")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 1")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 0")
        # Without sticky keys a press released before the query is missed.
        self.probe.command("sticky off")
        self.x.xdotool("key", "Escape")
        self.probe.poll_until(lambda l: l == "key 257 0")
        self.assertEqual(self.probe.command("getkey 257"), "getkey 257 0")

    def test_wheel_positions_are_running_totals(self):
        self.x.xdotool("mousemove", "--window", self.probe.window, 80, 60)
        start = len(self.probe.out.all())
        for button, position in [(4, 1), (4, 2), (4, 3), (5, 2), (5, 1), (5, 0), (5, -1)]:
            self.x.xdotool("click", button)
            self.probe.poll_until(lambda l, p=position: l == f"wheel {p}")
        self.assertEqual(self.probe.callbacks(start),
                         ["wheel 1", "wheel 2", "wheel 3", "wheel 2", "wheel 1", "wheel 0",
                          "wheel -1"])

    def test_events_wait_for_the_poll(self):
        self.x.xdotool("mousemove", "--window", self.probe.window, 80, 60)
        self.x.xdotool("key", "w")
        self.x.xdotool("click", 4)
        time.sleep(0.3)  # time for the events to reach the program, which must not act
        self.probe.command("swap")
        self.assertEqual(self.probe.callbacks(), ["wheel 0", "size 160 120"])
        self.probe.poll_until(lambda l: l == "wheel 1")
        self.assertEqual(self.probe.callbacks()[2:], ["key 87 1", "key 87 0", "wheel 1"])
        # With automatic polling a buffer swap polls too.
        self.probe.command("autopoll on")
        self.x.xdotool("key", "e")
        wait_until(lambda: self.probe.command("swap") and "key 69 0" in self.probe.out.all(),
                   what="the key after a swap")

    def test_minimise_restore_resize(self):
        window = self.probe.window
        self.x.xdotool("windowminimize", "--sync", window)
        self.probe.poll_until(lambda l: l == "size 0 0")
        self.assertEqual(self.probe.param(ICONIFIED), 1)
        self.assertEqual(self.probe.command("size"), "getsize 0 0")
        self.x.xdotool("windowactivate", "--sync", window)
        self.probe.poll_until(lambda l: l == "size 160 120")
        self.assertEqual(self.probe.param(ICONIFIED), 0)
        self.x.xdotool("windowsize", "--sync", window, 300, 200)
        self.probe.poll_until(lambda l: l == "size 300 200")
        self.assertEqual(self.probe.command("size"), "getsize 300 200")
        self.assertEqual(self.probe.callbacks(),
                         ["wheel 0", "size 160 120", "size 0 0", "size 160 120", "size 300 200"])

    def test_close_request_clears_opened(self):
        # The window manager's Alt+F4 closes the active window.
        self.x.activate(self.probe.window)
        self.x.xdotool("key", "alt+F4")
        f4 = "key 261 1"

        def closed_or_missed():
            self.probe.command("poll")
            return self.probe.param(OPENED) == 0 or f4 in self.probe.callbacks()
        wait_until(closed_or_missed, what="the close request after Alt+F4")
        # F4 reaches the window only when the window manager held no grab for Alt+F4.
        self.assertNotIn(f4, self.probe.callbacks(), "the window manager missed Alt+F4")
        self.assertEqual(self.probe.param(OPENED), 0)
        # The window is still there until the program lets go of it.
        self.assertEqual(self.x.wm_state(self.probe.window), "Normal")
        self.assertEqual(self.probe.command("quit"), "bye")

    def test_title_and_clock(self):
        self.probe.command("title Solmira (2.0 FPS); 17")
        wait_until(lambda: self.x.window_name(self.probe.window) == "Solmira (2.0 FPS); 17",
                   what="the title")
        first = float(self.probe.command("time").split()[1])
        self.assertGreaterEqual(first, 0.0)
        self.assertLess(first, time.monotonic() - self.probe.started)
        time.sleep(0.2)
        second = float(self.probe.command("time").split()[1])
        self.assertGreaterEqual(second - first, 0.2)


class NoDisplayTest(unittest.TestCase):
    def test_window_does_not_open_without_a_display(self):
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR")}
        # A login session's private runtime folder, with no compositor's socket in it.
        runtime = tempfile.TemporaryDirectory(prefix="solmira-runtime-")
        self.addCleanup(runtime.cleanup)
        os.chmod(runtime.name, 0o700)
        # Without a runtime folder (a root shell, cron, su, xvfb-run's children) libwayland
        # would write a complaint of its own if it were asked to connect.
        cases = {
            "runtime folder": {"XDG_RUNTIME_DIR": runtime.name},
            "no runtime folder": {},
            "a Wayland name, no runtime folder": {"WAYLAND_DISPLAY": "wayland-0"},
            "a Wayland name not in the runtime folder": {"XDG_RUNTIME_DIR": runtime.name,
                                                          "WAYLAND_DISPLAY": "wayland-7"},
            "a Wayland path that is no socket": {"WAYLAND_DISPLAY": runtime.name},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                proc = subprocess.run([PROBE], env={**base, **extra}, capture_output=True,
                                      text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout, "init 0\nopen 0\n")
                # One line with GLFW's reason; the open that follows is not tried.
                self.assertRegex(proc.stderr,
                                 r"\Awindow: no display could be opened: [^\n]+\n\Z")


if __name__ == "__main__":
    unittest.main()
