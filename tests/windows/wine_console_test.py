"""How solmira.exe ends with a reason, as a Windows user sees it, under Wine: in a console
of its own, as a double-click gives it, the reason stays on screen until a key is
pressed; in a console the user typed the command in, the program ends at once. And the
settings file as Windows editors save it: Notepad's "Unicode" is read, a file in a code
page is refused with the remedy.

A console of its own is opened by console_probe.exe (CREATE_NEW_CONSOLE), which needs a
display under Wine: the module runs in an X server of its own. The typed-in console is
Wine's console on a pseudo-terminal, as in wine_text_test."""

import fcntl
import os
import pty
import shutil
import struct
import subprocess
import termios
import unittest

from harness import XServer
from wine_harness import DEADLINE, AppFolder, WinePrefix

PROMPT = "Press a key to close this window"
# A value out of range: the file is refused before anything is touched.
BAD_SETTINGS = "[brightness]\ndeadband = 500\n"
REASON = ": brightness.deadband: an integer 0..100"

x = None
prefix = None


def setUpModule():
    global x, prefix
    x = XServer(wm=False)
    try:
        prefix = WinePrefix(display=x.display)
    except BaseException:
        x.stop()
        raise


def tearDownModule():
    prefix.close()
    x.stop()


class ConsoleTest(unittest.TestCase):

    def setUp(self):
        self.app = AppFolder(prefix, tool=None)
        shutil.copy(os.environ["SOLMIRA_CONSOLE_PROBE_EXE"], self.app.path)
        self.settings = os.path.join(self.app.path, "settings.toml")
        with open(self.settings, "w") as f:
            f.write(BAD_SETTINGS)

    def test_a_console_of_its_own_keeps_the_reason_until_a_key_is_pressed(self):
        proc = subprocess.run(
            [prefix.wine, os.path.join(self.app.path, "console_probe.exe"), "own", "screen.txt",
             "solmira.exe"], env=x.env(self.app.env()), cwd=self.app.path,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=3 * DEADLINE)
        with open(os.path.join(self.app.path, "screen.txt"), encoding="utf-8") as f:
            rows = [row for row in f.read().splitlines() if row]
        # 120: the program ended without the line; 2: it showed it and ended at the key.
        self.assertEqual(proc.returncode, 2, rows)
        # The settings file, a pipe the probe closed unread, could not be read.
        self.assertRegex(rows[-2], r"^solmira: \\\\\.\\pipe\\solmira-probe-\d+: ")
        self.assertEqual(rows[-1], PROMPT)

    def test_a_console_the_user_typed_in_ends_at_once(self):
        env = self.app.env()
        env["SOLMIRA_CONFIG"] = self.settings
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
        proc = subprocess.Popen(
            [prefix.wine, os.path.join(self.app.path, "console_probe.exe"), "437", "screen.txt",
             "solmira.exe"], env=env, cwd=self.app.path, stdin=follower, stdout=follower,
            stderr=follower)
        os.close(follower)
        while True:
            try:
                if not os.read(leader, 65536):
                    break
            except OSError:
                break
        os.close(leader)
        # Nobody presses a key: a program that waited would still run at the probe's end.
        self.assertEqual(proc.wait(DEADLINE), 2)
        with open(os.path.join(self.app.path, "screen.txt"), encoding="utf-8") as f:
            screen = f.read()
        self.assertIn("settings.toml:2" + REASON, screen)
        self.assertNotIn(PROMPT, screen)


class SettingsEncodingTest(unittest.TestCase):
    """The settings file's bytes as Notepad saves them, and as an editor in a code page."""

    MONITOR = "display 65537\nmonitor 1281 0 30 100 Écran générique\n"
    TEXT = '[[monitor]]\r\nmatch = "Écran générique"\r\nmax = 50\r\n'

    def run_with(self, data):
        app = AppFolder(prefix, dxva2=self.MONITOR, tool=None)
        path = os.path.join(app.path, "solmira.toml")
        with open(path, "wb") as f:
            f.write(data)
        env = app.env()
        env["SOLMIRA_CONFIG"] = "Z:" + path.replace("/", "\\")
        proc = subprocess.run([prefix.wine, app.exe, "0", "100"], env=env, cwd=app.cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        sets = [line for line in app.journal() if line.startswith("SetMonitorBrightness")]
        return proc.returncode, proc.stderr.decode("utf-8", "replace"), sets

    def test_utf8_and_notepads_unicode_are_read(self):
        for name, data in (("UTF-8", self.TEXT.encode("utf-8")),
                           ("UTF-8 with its mark", b"\xef\xbb\xbf" + self.TEXT.encode("utf-8")),
                           ("UTF-16 LE with its mark", b"\xff\xfe" + self.TEXT.encode("utf-16-le")),
                           ("UTF-16 BE with its mark", b"\xfe\xff" + self.TEXT.encode("utf-16-be"))):
            with self.subTest(encoding=name):
                status, stderr, sets = self.run_with(data)
                self.assertEqual((status, stderr), (0, ""))
                # The monitor's own ceiling: 50 % of its maximum for 100 %.
                self.assertEqual(sets, ["SetMonitorBrightness 0x501 50"])

    def test_a_code_page_is_refused_with_the_remedy(self):
        for page in ("cp1252", "cp850"):
            with self.subTest(page=page):
                status, stderr, sets = self.run_with(self.TEXT.encode(page))
                self.assertEqual(status, 2)
                self.assertRegex(stderr, r"^solmira: Z:\\.*\\solmira\.toml:2: the byte 0x[0-9A-F]{2} "
                                         r"is not UTF-8 .*; save the file as UTF-8\r?\n$")
                self.assertEqual(sets, [])


if __name__ == "__main__":
    unittest.main()
