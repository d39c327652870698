"""Ends of sensor mode that must still put the camera back, under Wine with the fake
DirectShow camera: a restart while another program has taken the camera, Ctrl+C twice,
the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION), and a system without the
Sample Grabber. The camera's own log shows what was put back."""

import os
import signal
import subprocess
import time
import unittest

import wine_sensor_test as sensor
from harness import XServer
from wine_harness import AppFolder, WinePrefix

CAMERA = sensor.CAMERA
ONE_MONITOR = sensor.ONE_MONITOR
DEADLINE = sensor.DEADLINE
# What the kit changed (colour off, white balance by key 5, exposure by key 2), put back.
PUT_BACK = ["SetVideoProcAmp 6 1 1", "SetVideoProcAmp 7 4600 1", "SetCameraControl 4 -6 1"]


def setUpModule():
    sensor.x = XServer()
    try:
        sensor.prefix = WinePrefix(display=sensor.x.display)
    except BaseException:
        sensor.x.stop()
        raise


def tearDownModule():
    sensor.prefix.close()
    sensor.x.stop()


class WithoutDlls(AppFolder):
    """The program's folder, run with some of Wine's DLLs turned off."""

    def __init__(self, dlls, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._dlls = dlls

    def env(self):
        env = super().env()
        env["WINEDLLOVERRIDES"] += ";" + ",".join(self._dlls) + "="
        return env


class WineSessionTest(unittest.TestCase):

    def start(self, app, *args):
        run = sensor.SensorRun(app, *args)
        self.addCleanup(run.kill)
        return run

    def change_properties(self, run, app):
        """Waits for a measurement, then changes white balance and exposure by key."""
        run.line("avg=101; ")
        window = run.window(title=r"Solmira \(.*")
        sensor.x.activate(window)
        for key, line in (("5", "SetVideoProcAmp 7 3240 2"), ("2", "SetCameraControl 4 -2 2")):
            run.key(key)
            run.wait(lambda: line in app.camera_journal(), DEADLINE, f"camera journal {line!r}")
        return window

    def test_a_failed_restart_puts_every_property_back(self):
        def escape(run, window):
            sensor.x.activate(window)
            run.key("Escape")

        def ctrl_c_twice(run, window):
            run.proc.send_signal(signal.SIGINT)
            time.sleep(0.005)
            run.proc.send_signal(signal.SIGINT)

        for name, end in (("Esc", escape), ("Ctrl+C twice", ctrl_c_twice)):
            with self.subTest(end=name):
                app = AppFolder(sensor.prefix, dxva2=ONE_MONITOR, camera=CAMERA + "busy-on-reopen\n")
                run = self.start(app)
                window = self.change_properties(run, app)
                run.key("r")
                run.line("Capture kit: device 0: could not be restarted")
                run.line("Capture kit: device 0: stopped")
                run.failure("DirectShow: starting the camera: ", ")")
                # The graph stopped for the restart; the new one was set up but could not
                # start, and what was changed went back all the same.
                journal = ["Stop", "SetFormat 160x120 5000000"] + PUT_BACK
                self.assertEqual(app.camera_journal()[-5:], journal)
                end(run, window)
                self.assertEqual(run.finish(), 0)
                self.assertEqual(app.camera_journal()[-5:], journal)

    def test_ctrl_c_twice_while_capturing_puts_every_property_back(self):
        app = AppFolder(sensor.prefix, dxva2=ONE_MONITOR, camera=CAMERA)
        run = self.start(app)
        self.change_properties(run, app)
        for _ in range(2):
            run.proc.send_signal(signal.SIGINT)
            time.sleep(0.001)
        self.assertEqual(run.finish(), 0)
        self.assertEqual(app.camera_journal()[-4:], PUT_BACK + ["Stop"])
        self.assertTrue(run.out.all()[-1].endswith("Capture kit: device 0: stopped"))

    def test_the_end_of_the_session_puts_every_property_back(self):
        app = AppFolder(sensor.prefix, dxva2=ONE_MONITOR, camera=CAMERA)
        run = self.start(app)
        self.change_properties(run, app)
        ender = subprocess.run(
            [sensor.prefix.wine, os.environ["SOLMIRA_END_SESSION_EXE"], "SolmiraSession"],
            env=sensor.x.env(app.env()), stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=DEADLINE)
        # The program agrees to the end of the session, then puts the camera back and ends
        # while Windows waits on its answer to WM_ENDSESSION.
        self.assertEqual(ender.stdout.splitlines()[0], "query 1", ender.stdout + ender.stderr)
        self.assertEqual(run.finish(), 0)
        self.assertEqual(app.camera_journal()[-4:], PUT_BACK + ["Stop"])
        self.assertTrue(run.out.all()[-1].endswith("Capture kit: device 0: stopped"))

    def test_without_the_sample_grabber_it_says_so_and_goes_on(self):
        app = WithoutDlls(["qedit"], sensor.prefix, dxva2=ONE_MONITOR, camera=CAMERA)
        run = self.start(app)
        run.failure("DirectShow: the Sample Grabber (qedit.dll) is not available on this "
                    "system: ", ")")
        run.line("Capture kit: device 0: could not be opened")
        window = run.window()
        # Long enough for measurements, which come more than 0.5 s apart, to show.
        time.sleep(1.5)
        sensor.x.activate(window)
        run.key("Escape")
        self.assertEqual(run.finish(), 0)
        self.assertFalse([line for line in run.out.all() if "avg=" in line])
        self.assertNotIn("Run", app.camera_journal())


if __name__ == "__main__":
    unittest.main()
