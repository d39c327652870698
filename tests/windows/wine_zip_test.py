"""The Windows zip as a user gets it: made by cpack from the Windows build, it holds the
program stripped, with its sections adjacent, its icon, version information and manifest,
beside the text for Windows users, the licence and the settings example, all with Windows
line ends; its symbols go beside the zip; and the program runs under Wine from the
unpacked zip."""

import os
import re
import subprocess
import tempfile
import unittest
import zipfile

from wine_harness import BANNER, WinePrefix

BUILD = os.environ.get("SOLMIRA_WINDOWS_BUILD_DIR", "")
OBJDUMP = os.environ.get("SOLMIRA_OBJDUMP", "x86_64-w64-mingw32-objdump")
OBJCOPY = os.environ.get("SOLMIRA_OBJCOPY", "x86_64-w64-mingw32-objcopy")
CPACK = os.environ.get("SOLMIRA_CPACK", "cpack")

# Resource types (winuser.h): RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST.
ICON, GROUP_ICON, VERSION, MANIFEST = 3, 14, 16, 24

work = None
unpacked = None
zip_path = None


def setUpModule():
    global work, unpacked, zip_path
    work = tempfile.TemporaryDirectory(prefix="solmira-zip-")
    subprocess.run([CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "ZIP",
                    "-B", work.name], check=True, capture_output=True, timeout=300)
    zips = [name for name in os.listdir(work.name) if name.endswith(".zip")]
    assert len(zips) == 1, zips
    zip_path = os.path.join(work.name, zips[0])
    unpacked = os.path.join(work.name, "unpacked")
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(unpacked)


def tearDownModule():
    work.cleanup()


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True,
                          timeout=60).stdout


def resource_types(exe):
    """The resource types at the top of the program's resource directory."""
    dump = run(OBJDUMP, "-p", exe)
    table = dump[dump.index("The .rsrc Resource Directory section:"):]
    # The top level's entries are the ones indented by three blanks.
    return {int(m.group(1), 16) for m in re.finditer(r"^[0-9a-f]+   Entry: ID: 0x([0-9a-f]+)",
                                                     table, re.M)}


def resources(exe):
    out = os.path.join(work.name, "rsrc.bin")
    run(OBJCOPY, "-O", "binary", "-j", ".rsrc", exe, out)
    with open(out, "rb") as f:
        return f.read()


def utf16(text):
    return text.encode("utf-16-le")


class WindowsZipTest(unittest.TestCase):

    def setUp(self):
        self.exe = os.path.join(unpacked, "solmira.exe")

    def test_the_zip_holds_the_program_and_the_texts(self):
        texts = ["LICENSE", "README-windows.txt", "solmira.toml.example"]
        with zipfile.ZipFile(zip_path) as z:
            self.assertEqual(sorted(z.namelist()), sorted(texts + ["solmira.exe"]))
        # Windows line ends throughout, which every Notepad shows as lines.
        for name in texts:
            with self.subTest(text=name):
                with open(os.path.join(unpacked, name), "rb") as f:
                    data = f.read()
                self.assertGreater(data.count(b"\r\n"), 10)
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
                self.assertEqual(data.count(b"\r"), data.count(b"\r\n"))
        with open(os.path.join(unpacked, "README-windows.txt"), encoding="utf-8") as f:
            readme = f.read()
        for text in (r".\solmira", "Double-clicking solmira.exe", "shell:startup",
                     "a laptop's own panel", "SmartScreen", r"%APPDATA%\Solmira\solmira.toml",
                     "solmira.toml.example", "UTF-8", "Press a key to close this window"):
            self.assertIn(text, readme)
        with open(os.path.join(unpacked, "solmira.toml.example"), encoding="utf-8") as f:
            self.assertIn("[brightness]", f.read())

    def test_the_programs_sections_are_adjacent_and_the_image_ends_with_the_last(self):
        # Each section starts at the first page after the one before it; a gap (the link to
        # the symbols left where the debug sections were) makes Windows refuse the file.
        header = run(OBJDUMP, "-p", self.exe)
        field = lambda name: int(re.search(rf"^{name}\s+([0-9a-f]+)$", header, re.M).group(1), 16)
        base, alignment = field("ImageBase"), field("SectionAlignment")
        sections = [(m.group(1), int(m.group(2), 16), int(m.group(3), 16)) for m in re.finditer(
            r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s", run(OBJDUMP, "-h", self.exe), re.M)]
        self.assertEqual(sections[-1][0], ".gnu_debuglink")
        end = lambda size, at: -(-(at + size) // alignment) * alignment
        for (name, size, at), (next_name, _, next_at) in zip(sections, sections[1:]):
            self.assertEqual(next_at, end(size, at), f"{name} to {next_name}")
        self.assertEqual(field("SizeOfImage"), end(sections[-1][1], sections[-1][2]) - base)

    def test_the_program_has_its_icon_version_and_manifest(self):
        self.assertLessEqual({ICON, GROUP_ICON, VERSION, MANIFEST}, resource_types(self.exe))
        data = resources(self.exe)
        for key, value in (("ProductName", "Solmira"), ("ProductVersion", "0."),
                           ("FileDescription", "Solmira - monitor brightness"),
                           ("OriginalFilename", "solmira.exe"),
                           ("LegalCopyright", "Copyright (c) 2026 The Solmira developers")):
            self.assertIn(utf16(key), data)
            self.assertIn(utf16(value), data)
        for text in (b'<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
                     b"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                     b"WindowsSettings\">PerMonitorV2</dpiAwareness>",
                     b'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                     b'level="asInvoker"'):
            self.assertIn(text, data)

    def test_the_program_is_stripped_and_its_symbols_stay_in_the_build(self):
        sections = run(OBJDUMP, "-h", self.exe)
        self.assertNotIn(".debug_", sections)
        self.assertIn("no symbols", run(OBJDUMP, "-t", self.exe))
        built = os.path.join(BUILD, "app", "solmira.exe")
        # The symbols beside the zip, the same as the build's.
        symbols = zip_path[:-len(".zip")] + ".exe.debug"
        self.assertIn(".debug_info", run(OBJDUMP, "-h", symbols))
        with open(symbols, "rb") as a, open(built + ".debug", "rb") as b:
            self.assertEqual(a.read(), b.read())
        # The program names the file with its symbols (a hex dump, 16 bytes to a row).
        dump = run(OBJDUMP, "-s", "-j", ".gnu_debuglink", self.exe)
        link = b"".join(bytes.fromhex(m.group(1).replace(" ", "")) for m in
                        re.finditer(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?)+)", dump, re.M))
        self.assertTrue(link.startswith(b"solmira.exe.debug\0"), dump)
        print(f"\nsolmira.exe: {os.path.getsize(self.exe)} bytes in the zip, "
              f"{os.path.getsize(built)} built; symbols {os.path.getsize(symbols)} bytes",
              flush=True)
        self.assertLess(os.path.getsize(self.exe), os.path.getsize(built) // 2)

    def test_it_runs_under_wine_from_the_unpacked_zip(self):
        prefix = WinePrefix()
        self.addCleanup(prefix.close)
        proc = subprocess.run([prefix.wine, self.exe, "-1", "50"], env=prefix.env,
                              cwd=unpacked, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=90)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode("utf-8").splitlines()[:3], BANNER)


if __name__ == "__main__":
    unittest.main()
