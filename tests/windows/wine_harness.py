"""Runs the Windows program under Wine in a Wine prefix of its own, from a folder of its
own that holds the program and whatever stand-ins a test puts beside it, and hands back
what it printed, what the stand-ins recorded and what the external tool was started with."""

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

BANNER = [
    "Solmira - webcam ambient light sensor for monitor brightness",
    "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]",
]


def windows_path(path):
    """The path as Wine's drive Z: shows it to Windows programs."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


@dataclass
class Run:
    returncode: int
    lines: list
    journal: list
    tool_calls: list


class WinePrefix:
    """A Wine prefix in a temporary folder, made at once; its wineserver keeps running
    between the runs of one test module and is ended by close()."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="solmira-wine-")
        self.root = self._dir.name
        self.wine = os.environ["SOLMIRA_WINE"]
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(self.root, "prefix"),
            "WINEDEBUG": "-all",
            # No .NET or HTML engine offered while the prefix is made.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH"):
            self.env.pop(name, None)
        subprocess.run([self.wine, "wineboot", "--init"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        self._folders = 0

    def folder(self):
        """A new empty folder inside the prefix's temporary folder."""
        self._folders += 1
        path = os.path.join(self.root, f"run{self._folders}")
        os.mkdir(path)
        return path

    def close(self):
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        subprocess.run([server, "-k"], env=self.env, check=False, timeout=60)
        subprocess.run([server, "-w"], env=self.env, check=False, timeout=60)
        self._dir.cleanup()


class AppFolder:
    """solmira.exe in a folder of its own, with the stand-ins a test asks for."""

    def __init__(self, prefix, dxva2=None, tool="beside"):
        """dxva2: the text of dxva2-double.txt, or None to use Wine's own dxva2.
        tool: "beside" puts nircmd.exe beside the program, "path" in a folder on PATH,
        "cwd" in the folder the program is started from, None nowhere."""
        self.prefix = prefix
        self.path = prefix.folder()
        shutil.copy(os.environ["SOLMIRA_EXE"], self.path)
        self.exe = os.path.join(self.path, "solmira.exe")
        self.journal_path = os.path.join(self.path, "dxva2-double.log")
        if dxva2 is not None:
            shutil.copy(os.environ["SOLMIRA_DXVA2_DLL"], self.path)
            with open(os.path.join(self.path, "dxva2-double.txt"), "w", encoding="utf-8") as f:
                f.write(dxva2)
        # The program starts from a folder of its own.
        self.cwd = os.path.join(self.path, "cwd")
        os.mkdir(self.cwd)
        self.path_folder = None
        tool_folder = None
        if tool == "beside":
            tool_folder = self.path
        elif tool == "cwd":
            tool_folder = self.cwd
        elif tool == "path":
            tool_folder = self.path_folder = os.path.join(self.path, "tools")
            os.mkdir(tool_folder)
        self.tool_log = None
        if tool_folder:
            shutil.copy(os.environ["SOLMIRA_NIRCMD_EXE"], tool_folder)
            self.tool_log = os.path.join(tool_folder, "nircmd.log")

    @staticmethod
    def _lines(path):
        if not path or not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def tool_calls(self, expect, timeout=20.0):
        """The tool's command lines, once `expect` of them are there (the program does
        not wait for the tool) or the time is up."""
        deadline = time.monotonic() + timeout
        calls = self._lines(self.tool_log)
        while len(calls) < expect and time.monotonic() < deadline:
            time.sleep(0.05)
            calls = self._lines(self.tool_log)
        return calls

    def run(self, *args, expect_tool_calls=0, timeout=60):
        env = dict(self.prefix.env)
        if self.path_folder:
            env["WINEPATH"] = windows_path(self.path_folder)
        proc = subprocess.run([self.prefix.wine, self.exe, *args], env=env, cwd=self.cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        lines = proc.stdout.decode("latin-1").splitlines()
        return Run(proc.returncode, lines, self._lines(self.journal_path),
                   self.tool_calls(expect_tool_calls))
