"""solmira-vdev itself: DEVICES.json keys no parser reads are refused; every write to a
virtual backlight's brightness is checked as the kernel checks it and journalled once,
however it is made (a shell's redirection, a stdio stream); and where the tool can run (no
sysfs mounted; a chroot whose root is no mount point, where it says what it needs)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import vdev_oneshot_test
import vdev_sensor_test
from harness import DEADLINE, skip_unless_vdev_runs, vdev_cannot_run

HERE = os.path.dirname(os.path.abspath(__file__))
VDEV_DIR = os.path.join(HERE, "..", "vdev")
BRIGHTNESS = "/sys/class/backlight/intel_backlight/brightness"
ACTUAL = "/sys/class/backlight/intel_backlight/actual_brightness"
PANEL = {"connectors": [vdev_oneshot_test.PANEL]}  # max 19393, current 9000

# Waits (up to 10 s) until the brightness file holds $1, then prints it and
# actual_brightness: the supervisor puts a refused level back once the file is closed.
SETTLE = ('i=0; while [ "$(cat %s)" != "$1" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); '
          'done; cat %s %s' % (BRIGHTNESS, BRIGHTNESS, ACTUAL))


class Tool:
    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="solmira-vdev-tool-")
        test.addCleanup(shutil.rmtree, self.dir)
        self.journal_path = os.path.join(self.dir, "journal.txt")

    def devices_file(self, devices, name="devices.json"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(devices, f)
        return path

    def run(self, devices, *command, wrap=()):
        """(status, stdout, stderr, journal lines) of COMMAND under the tool."""
        path = devices if isinstance(devices, str) else self.devices_file(devices)
        if os.path.exists(self.journal_path):
            os.remove(self.journal_path)
        proc = subprocess.run([*wrap, os.environ["SOLMIRA_VDEV"], path, "--journal",
                               self.journal_path, "--", *command], capture_output=True,
                              text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
        journal = []
        if os.path.exists(self.journal_path):
            with open(self.journal_path) as f:
                journal = f.read().splitlines()
        return proc.returncode, proc.stdout, proc.stderr, journal


class ToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])

    def test_a_key_no_parser_reads_is_refused_with_its_path(self):
        tool = Tool(self)
        cases = [
            ({"connectors": [{"name": "DP-1", "ddc": {"replyDelay": 40}}]},
             "connectors[0].ddc.replyDelay: unknown key"),
            ({"cameras": [{"frames": [{"at": 0, "valu": 3}]}]},
             "cameras[0].frames[0].valu: unknown key"),
            ({"connectors": [], "camera": []}, "camera: unknown key"),
        ]
        for devices, error in cases:
            with self.subTest(error):
                path = tool.devices_file(devices)
                status, _, stderr, _ = tool.run(path, "true")
                self.assertEqual((status, stderr), (125, f"solmira-vdev: {path}: {error}\n"))

    def test_the_devices_the_tests_describe_all_parse(self):
        o, s = vdev_oneshot_test, vdev_sensor_test
        gain = dict(s.CAMERA["controls"], gain={"min": 0, "max": 255, "step": 1, "value": 4})
        cases = {"example.json": os.path.join(VDEV_DIR, "example.json"),
                 "empty.json": os.path.join(VDEV_DIR, "empty.json"),
                 "oneshot": o.devices(),
                 "oneshot, a panel not writable": o.devices(panel=dict(
                     o.PANEL, backlight=dict(o.PANEL["backlight"], writable=False))),
                 "sensor": s.devices(),
                 "sensor, busy": s.devices(busy=True),
                 "sensor, unplugged": s.devices(formats=["MJPG"], frames=[
                     {"at": 0, "value": 128}, {"at": 4.5, "unplug": True}]),
                 "settings, gain": s.devices(controls=gain)}
        for fault in ("none", "flaky", "unsupported", "nak", "no-reply", "bad-checksum"):
            cases[f"oneshot, fault {fault}"] = o.with_fault(fault)
        tool = Tool(self)
        for name, devices in cases.items():
            with self.subTest(name):
                status, _, stderr, _ = tool.run(devices, "true")
                self.assertEqual((status, stderr), (0, ""))

    def test_a_shells_redirection_is_checked_and_journalled_once(self):
        tool = Tool(self)
        # dash's echo writes with write(), which the preloaded library sees; bash's writes
        # through stdio, which it does not: the supervisor reviews the file when it is closed.
        for shell in ("sh", "bash"):
            with self.subTest(shell):
                script = (f"echo 5000 > {BRIGHTNESS}; {SETTLE.replace('$1', '5000')}; "
                          f"echo 99999 > {BRIGHTNESS}; {SETTLE.replace('$1', '5000')}")
                status, stdout, stderr, journal = tool.run(PANEL, shell, "-c", script)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(stdout.split(), ["5000"] * 4)
                self.assertEqual(journal, ["backlight intel_backlight 5000",
                                           "backlight intel_backlight refused 99999"])

    def test_a_stdio_stream_is_checked_as_the_kernel_checks_a_write(self):
        tool = Tool(self)
        write = os.environ["SOLMIRA_VDEV_STDIO_WRITE"]
        for how in ("fopen", "fdopen"):
            with self.subTest(how):
                script = (f'"$1" {how} {BRIGHTNESS} 4000; "$1" {how} {BRIGHTNESS} 40000; '
                          f'{SETTLE.replace("$1", "4000")}')
                status, stdout, stderr, journal = tool.run(PANEL, "sh", "-c", script, "sh",
                                                           write)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(stdout.splitlines(),
                                 ["written", "fclose: Invalid argument", "4000", "4000"])
                self.assertEqual(journal, ["backlight intel_backlight 4000",
                                           "backlight intel_backlight refused 40000"])

    def test_a_write_no_preloaded_library_sees(self):
        # The library is taken out of the environment: the supervisor alone sees the writes.
        tool = Tool(self)
        bare = "env -u LD_PRELOAD sh -c"
        script = (f'{bare} "echo 700 > {BRIGHTNESS}"; {SETTLE.replace("$1", "700")}; '
                  f'{bare} "echo abc > {BRIGHTNESS}"; {SETTLE.replace("$1", "700")}')
        status, stdout, stderr, journal = tool.run(PANEL, "sh", "-c", script)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout.split(), ["700"] * 4)
        self.assertEqual(journal, ["backlight intel_backlight 700",
                                   "backlight intel_backlight refused abc"])


def remove_empty_tree(root):
    """Removes the chroot's folder: its links and its empty folders only, never what a
    mount left in it could hold."""
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.islink(path):
            os.unlink(path)
        else:
            os.rmdir(path)
    os.rmdir(root)


def root_with_unshare():
    return os.geteuid() == 0 and shutil.which("unshare") and shutil.which("chroot")


@unittest.skipUnless(root_with_unshare(), "needs root, unshare and chroot")
class WhereItRunsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_vdev_runs(os.environ["SOLMIRA_VDEV"])

    def test_without_sysfs_the_processors_are_counted_as_the_machine_counts_them(self):
        tool = Tool(self)
        status, stdout, stderr, _ = tool.run(
            os.path.join(VDEV_DIR, "example.json"),
            "sh", "-c", "getconf _NPROCESSORS_ONLN; ls /sys/class/backlight",
            wrap=("unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'umount -l /sys && exec "$@"', "sh"))
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout.split(), [str(os.sysconf("SC_NPROCESSORS_ONLN")),
                                          "intel_backlight"])

    def test_in_a_chroot_whose_root_is_no_mount_point_it_says_what_it_needs(self):
        # The chroot: a plain folder holding the machine's top folders, bound one by one,
        # in a mount namespace of the test's own, so nothing is left mounted after it.
        tool = Tool(self)
        root = tempfile.mkdtemp(prefix="solmira-vdev-chroot-")
        self.addCleanup(remove_empty_tree, root)
        script = ('root=$1; shift; for e in /*; do n=${e#/}; '
                  'if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$root/$n"; '
                  'elif [ -d "$e" ]; then mkdir "$root/$n" && mount --rbind "$e" "$root/$n"; '
                  'fi; done; exec chroot "$root" "$@"')
        with open("/proc/self/mountinfo") as f:
            mounts = f.read()
        status, _, stderr, _ = tool.run(
            os.path.join(VDEV_DIR, "empty.json"), "true",
            wrap=("unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                  root))
        line = "solmira-vdev: / is not a mount point (in a chroot, bind-mount its root on " \
               "itself first)"
        self.assertEqual(vdev_cannot_run(status, stderr), line, stderr)
        self.assertEqual(stderr, line + "\n")
        with open("/proc/self/mountinfo") as f:
            self.assertEqual(f.read(), mounts)


if __name__ == "__main__":
    unittest.main()
