"""Runs one GoogleTest program of the Windows build under Wine, in a prefix of its own,
from a folder that holds the program and the stand-ins it asks for, and exits with the
program's status.

Usage: wine_gtest.py PROGRAM [DXVA2] [CAMERA] [-- GTEST-ARGS...]
  DXVA2   puts the dxva2.dll double beside the program (it reads dxva2-double.txt beside
          itself, which the test writes);
  CAMERA  puts the fake camera beside the program and registers it as the prefix's one
          video input device (it reads fake-camera.txt beside itself)."""

import os
import shutil
import subprocess
import sys

from wine_harness import WinePrefix


def main(argv):
    program, *rest = argv
    extra = []
    if "--" in rest:
        extra = rest[rest.index("--") + 1:]
        rest = rest[:rest.index("--")]
    prefix = WinePrefix()
    try:
        folder = prefix.folder()
        shutil.copy(program, folder)
        if "DXVA2" in rest:
            shutil.copy(os.environ["SOLMIRA_DXVA2_DLL"], folder)
        if "CAMERA" in rest:
            shutil.copy(os.environ["SOLMIRA_FAKE_CAMERA_DLL"], folder)
            prefix.register_camera(os.path.join(folder, "fake_camera.dll"))
        exe = os.path.join(folder, os.path.basename(program))
        # A run that hangs is ended; ctest's own timeout would leave the wineserver behind.
        proc = subprocess.run([prefix.wine, exe, "--gtest_color=no", *extra], env=prefix.env,
                              cwd=folder, stdin=subprocess.DEVNULL, timeout=600)
        return proc.returncode
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
