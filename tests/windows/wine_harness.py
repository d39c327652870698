"""Runs the Windows program under Wine in a Wine prefix of its own, from a folder of its
own that holds the program and whatever stand-ins a test puts beside it, and hands back
what it printed, what the stand-ins recorded and what the external tool was started with."""

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

# How long a wait for Wine or the program may take: Wine on a busy 2-core machine is slow,
# and a wait that ends early only costs time when something is wrong.
DEADLINE = 120


# What every run prints first: the capture kit's line when the application object is
# built, then the banner and the usage line.
BANNER = [
    "Capture kit (DirectShow): devices 0 to 19",
    "Solmira - webcam ambient light sensor for monitor brightness",
    "Solmira [ VfWDeviceNo | ( MonitorNo|MonitorName(-1=all) Brightness(0-100%) ) ]",
]


def windows_path(path):
    """The path as Wine's drive Z: shows it to Windows programs."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


@dataclass
class Run:
    returncode: int
    stderr: str
    lines: list
    journal: list
    tool_calls: list


# The one line of a run that looked for the tool in vain.
NO_TOOL = ("shell: nircmd not started: no program nircmd beside solmira.exe or in a folder on "
           "PATH; put nircmd.exe there")


# The fake camera's class and the video input device category it is registered in.
FAKE_CAMERA_CLSID = "{5D0C3F52-7B1A-4C39-9E4B-6A2F3C1D8E01}"
VIDEO_INPUT_CATEGORY = "{860BB310-5D01-11D0-BD3B-00A0C911CE86}"
CAMERA_KEY = (f"HKEY_CLASSES_ROOT\\CLSID\\{VIDEO_INPUT_CATEGORY}\\Instance\\"
              f"{FAKE_CAMERA_CLSID}")


class WinePrefix:
    """A Wine prefix in a temporary folder, made at once; its wineserver keeps running
    between the runs of one test module and is ended by close(). Its programs have no
    display unless `display` names an X server."""

    def __init__(self, display=None):
        self._dir = tempfile.TemporaryDirectory(prefix="solmira-wine-")
        self.root = self._dir.name
        self.wine = os.environ["SOLMIRA_WINE"]
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(self.root, "prefix"),
            "WINEDEBUG": "-all",
            # No .NET or HTML engine offered while the prefix is made. No XInput either:
            # GLFW loads it for game controllers and unloads it at exit, and Wine's XInput
            # leaves a thread running in the unloaded code, which then crashes the program
            # after its last line; nothing here uses a game controller.
            "WINEDLLOVERRIDES": "mscoree,mshtml,xinput1_4,xinput1_3,xinput9_1_0,xinput1_2,"
                                "xinput1_1=",
        })
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH"):
            self.env.pop(name, None)
        if display:
            self.env["DISPLAY"] = display
        # wineboot's exit status is not a reliable sign (it is now and then 1 for a prefix
        # that works); the system folder it fills is.
        # Its output goes to a file: the Wine processes it leaves running would hold a pipe.
        log = os.path.join(self.root, "wineboot.log")
        with open(log, "wb") as f:
            subprocess.run([self.wine, "wineboot", "--init"], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=f, stderr=f, timeout=2 * DEADLINE)
        system = os.path.join(self.env["WINEPREFIX"], "drive_c", "windows", "system32")
        if not os.path.exists(os.path.join(system, "kernel32.dll")):
            with open(log, encoding="latin-1") as f:
                raise AssertionError("wineboot made no prefix: " + f.read())
        self._folders = 0

    def folder(self):
        """A new empty folder inside the prefix's temporary folder."""
        self._folders += 1
        path = os.path.join(self.root, f"run{self._folders}")
        os.mkdir(path)
        return path

    def wine_run(self, *args):
        # The output goes to a file, as wineboot's: a Wine process the command starts and
        # leaves running would hold a pipe.
        log = os.path.join(self.root, "wine-run.log")
        with open(log, "wb") as f:
            proc = subprocess.run([self.wine, *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=f, stderr=f, timeout=DEADLINE)
        if proc.returncode != 0:
            with open(log, encoding="latin-1") as f:
                raise AssertionError(f"wine {' '.join(args)} exited with {proc.returncode}: " +
                                     f.read())

    def _import(self, text):
        path = os.path.join(self.root, "import.reg")
        with open(path, "w") as f:
            f.write("REGEDIT4\n\n" + text)
        self.wine_run("regedit", "/S", path)

    def register_camera(self, dll):
        """Makes the fake camera DLL at `dll` the prefix's one video input device."""
        server = windows_path(dll).replace("\\", "\\\\")
        self._import(f"[HKEY_CLASSES_ROOT\\CLSID\\{FAKE_CAMERA_CLSID}\\InprocServer32]\n"
                     f'@="{server}"\n"ThreadingModel"="Both"\n\n'
                     f"[{CAMERA_KEY}]\n"
                     f'"FriendlyName"="Solmira Test Camera"\n"CLSID"="{FAKE_CAMERA_CLSID}"\n')

    def unregister_camera(self):
        """Leaves the prefix without a video input device, as Wine has none of its own."""
        self._import(f"[-{CAMERA_KEY}]\n")

    def close(self):
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        subprocess.run([server, "-k"], env=self.env, check=False, timeout=DEADLINE)
        subprocess.run([server, "-w"], env=self.env, check=False, timeout=DEADLINE)
        self._dir.cleanup()


class AppFolder:
    """solmira.exe in a folder of its own, with the stand-ins a test asks for."""

    def __init__(self, prefix, dxva2=None, tool="beside", camera=None):
        """dxva2: the text of dxva2-double.txt, or None to use Wine's own dxva2.
        camera: the text of fake-camera.txt, to register the fake camera from this folder;
        None leaves the prefix's cameras as they are.
        tool: "beside" puts nircmd.exe beside the program, "path" in a folder on PATH,
        "cwd" in the folder the program is started from (where it is not looked for),
        None nowhere."""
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
        self.camera_journal_path = os.path.join(self.path, "fake-camera.log")
        if camera is not None:
            shutil.copy(os.environ["SOLMIRA_FAKE_CAMERA_DLL"], self.path)
            with open(os.path.join(self.path, "fake-camera.txt"), "w") as f:
                f.write(camera)
            prefix.register_camera(os.path.join(self.path, "fake_camera.dll"))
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

    def journal(self):
        return self._lines(self.journal_path)

    def camera_journal(self):
        return self._lines(self.camera_journal_path)

    def env(self):
        env = dict(self.prefix.env)
        if self.path_folder:
            env["WINEPATH"] = windows_path(self.path_folder)
        return env

    def tool_calls(self, expect, timeout=DEADLINE):
        """The tool's command lines, once `expect` of them are there (the program does
        not wait for the tool) or the time is up."""
        deadline = time.monotonic() + timeout
        calls = self._lines(self.tool_log)
        while len(calls) < expect and time.monotonic() < deadline:
            time.sleep(0.05)
            calls = self._lines(self.tool_log)
        return calls

    def run(self, *args, expect_tool_calls=0, timeout=DEADLINE):
        proc = subprocess.run([self.prefix.wine, self.exe, *args], env=self.env(), cwd=self.cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        lines = proc.stdout.decode("latin-1").splitlines()
        return Run(proc.returncode, proc.stderr.decode("latin-1"), lines, self.journal(),
                   self.tool_calls(expect_tool_calls))
