"""Monitor descriptions beyond ASCII under Wine, through the stand-in dxva2.dll: printed
to a console, to a pipe and to a file, and selected by the text the console shows.

The console is Wine's own: the program runs inside console_probe.exe, which Wine gives a
console because it is started on a pseudo-terminal; the probe sets the console to code
page 850, as a Western European Command Prompt has it, and reads back the characters the
console shows (ReadConsoleOutputCharacterW)."""

import fcntl
import os
import pty
import shutil
import struct
import subprocess
import termios
import unittest

from wine_harness import BANNER, AppFolder, WinePrefix

DESCRIPTIONS = ["Écran générique PnP", "モニター", "Sun ☀ 🌞"]
MONITORS = "display 65537\n" + "".join(
    f"monitor {1281 + i} 0 30 100 {d}\n" for i, d in enumerate(DESCRIPTIONS))

prefix = None


def setUpModule():
    global prefix
    prefix = WinePrefix()


def tearDownModule():
    prefix.close()


def physical_lines(lines):
    return [line for line in lines if line.startswith("Physical monitor ")]


def printed(index, description):
    return f'Physical monitor {index}: "{description}" (handle = 0x{0x501 + index:X})'


class WineTextTest(unittest.TestCase):

    def setUp(self):
        self.app = AppFolder(prefix, dxva2=MONITORS)
        shutil.copy(os.environ["SOLMIRA_CONSOLE_PROBE_EXE"], self.app.path)

    def sets(self):
        return [line for line in self.app.journal() if line.startswith("SetMonitorBrightness")]

    def in_console(self, *args, status=0):
        """Runs solmira.exe with `args` in a console; returns the console's rows."""
        screen = os.path.join(self.app.path, "screen.txt")
        if os.path.exists(screen):
            os.remove(screen)
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
        proc = subprocess.Popen(
            [prefix.wine, os.path.join(self.app.path, "console_probe.exe"), "850", "screen.txt",
             "solmira.exe", *args], env=self.app.env(), cwd=self.app.path, stdin=follower,
            stdout=follower, stderr=follower)
        os.close(follower)
        # The terminal's side is read to the end, so the console never waits on it.
        while True:
            try:
                if not os.read(leader, 65536):
                    break
            except OSError:
                break
        os.close(leader)
        self.assertEqual(proc.wait(90), status)
        with open(screen, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_a_console_shows_every_character_and_its_text_selects_the_monitor(self):
        rows = self.in_console("-1", "20")
        self.assertEqual(rows[:3], BANNER)
        self.assertEqual(physical_lines(rows),
                         [printed(i, d) for i, d in enumerate(DESCRIPTIONS)])
        for index, line in enumerate(physical_lines(rows)):
            shown = line.split('"')[1]
            with self.subTest(description=shown):
                before = len(self.sets())
                self.in_console(shown, "41")
                self.assertEqual(self.sets()[before:], [f"SetMonitorBrightness 0x{0x501 + index:X} 41"])

    def test_a_pipe_and_a_file_get_utf8(self):
        proc = subprocess.run([prefix.wine, self.app.exe, DESCRIPTIONS[1], "30"],
                              env=self.app.env(), cwd=self.app.cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=90)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.decode("utf-8").splitlines()
        self.assertEqual(physical_lines(lines), [printed(i, d) for i, d in enumerate(DESCRIPTIONS)])
        self.assertEqual(self.sets(), ["SetMonitorBrightness 0x502 30"])

        path = os.path.join(self.app.path, "output.txt")
        with open(path, "wb") as f:
            proc = subprocess.run([prefix.wine, self.app.exe, DESCRIPTIONS[2], "31"],
                                  env=self.app.env(), cwd=self.app.cwd, stdin=subprocess.DEVNULL,
                                  stdout=f, stderr=subprocess.PIPE, timeout=90)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8").splitlines()
        self.assertEqual(physical_lines(lines), [printed(i, d) for i, d in enumerate(DESCRIPTIONS)])
        self.assertEqual(self.sets()[1:], ["SetMonitorBrightness 0x503 31"])

    def test_question_marks_select_nothing(self):
        for selector in ("????", "Sun ? ?", "?cran g?n?rique PnP"):
            with self.subTest(selector=selector):
                self.in_console(selector, "42")
                self.assertEqual(self.sets(), [])

    def test_the_list_and_the_messages_show_every_character_in_a_console(self):
        rows = self.in_console("--list")
        heading = rows.index("Monitors (solmira NUMBER PERCENT sets one):")
        self.assertEqual(rows[heading + 1:heading + 4],
                         [f'{i}  "{d}"  \\\\.\\DISPLAY1  range 0-100'
                          for i, d in enumerate(DESCRIPTIONS)])
        # Standard error goes to the console through the same layer.
        rows = self.in_console("モニタ", "40")
        self.assertIn('solmira: no monitor matches "モニタ"; solmira --list shows them', rows)
        rows = self.in_console("0", "é", status=2)
        self.assertIn('solmira: "é" is no percentage: PERCENT is a number, 0 to 100', rows)
        self.assertEqual(self.sets(), [])


if __name__ == "__main__":
    unittest.main()
