"""The user unit starts the program again when it fails (Restart=on-failure) and leaves it
ended when it exits with 0, as it does when the user ends it. A lost X display must
therefore end it with a failure: Xlib ends the program with status 1 when the connection
to the X server breaks."""

import subprocess
import unittest

from harness import Lines, Sandbox, XServer, sim_exe, wait_exit, wait_until


class LostDisplayTest(unittest.TestCase):
    def test_a_lost_x_display_ends_the_program_with_a_failure(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        x = XServer(wm=False)
        stopped = False
        try:
            proc = subprocess.Popen([sim_exe()], env=x.env(box.env()), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            out = Lines(proc.stdout)
            err = Lines(proc.stderr)
            wait_until(lambda: any(l.startswith("SetMonitorBrightness") for l in box.journal()),
                       what="a measurement setting the monitors", proc=proc,
                       output=lambda: "\n".join(out.all() + ["stderr:"] + err.all()))
            x.stop()
            stopped = True
            status = wait_exit(proc, what="solmira-sim after its X server ended")
            out.wait_closed()
            err.wait_closed()
            proc.stdout.close()
            proc.stderr.close()
            # A failure to systemd: a status other than 0, or a signal (negative here).
            self.assertNotEqual(status, 0, "\n".join(err.all()))
        finally:
            if not stopped:
                x.stop()


if __name__ == "__main__":
    unittest.main()
