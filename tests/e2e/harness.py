"""Runs the built program as a user runs it, with a sim scenario, a journal and a fake
`nircmd` first on PATH, and hands back what it printed, journalled and started."""

import json
import os
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass


FAKE_TOOL = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
"""


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    journal: list
    tool_calls: list


class Sandbox:
    """A temporary folder with a scenario, a journal and the fake tool."""

    def __init__(self, scenario=None):
        self._dir = tempfile.TemporaryDirectory(prefix="solmira-e2e-")
        self.path = self._dir.name
        self.journal_path = os.path.join(self.path, "journal.txt")
        self.tool_log = os.path.join(self.path, "nircmd.log")
        bindir = os.path.join(self.path, "bin")
        os.mkdir(bindir)
        tool = os.path.join(bindir, "nircmd")
        with open(tool, "w") as f:
            f.write(FAKE_TOOL.format(log=self.tool_log))
        os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.bindir = bindir
        self.scenario_path = None
        if scenario is not None:
            self.scenario_path = os.path.join(self.path, "scenario.json")
            with open(self.scenario_path, "w") as f:
                json.dump(scenario, f)

    def env(self, extra=None):
        env = dict(os.environ)
        env["PATH"] = self.bindir + os.pathsep + env.get("PATH", "")
        env["SOLMIRA_SIM_JOURNAL"] = self.journal_path
        env["LC_ALL"] = "C.UTF-8"
        if self.scenario_path:
            env["SOLMIRA_SIM"] = self.scenario_path
        else:
            env.pop("SOLMIRA_SIM", None)
        env.update(extra or {})
        return env

    def lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def journal(self):
        return self.lines(self.journal_path)

    def tool_calls(self, expect=None, timeout=5.0):
        """The tool's command lines; waits up to `timeout` for `expect` of them, since
        the program never waits for the tool."""
        deadline = time.monotonic() + timeout
        calls = self.lines(self.tool_log)
        while expect is not None and len(calls) < expect and time.monotonic() < deadline:
            time.sleep(0.02)
            calls = self.lines(self.tool_log)
        return calls

    def run(self, exe, *args, expect_tool_calls=None, timeout=30, extra_env=None):
        proc = subprocess.run([exe, *args], env=self.env(extra_env), capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return Run(proc.returncode, proc.stdout, proc.stderr, self.journal(),
                   self.tool_calls(expect_tool_calls))

    def cleanup(self):
        self._dir.cleanup()


def sim_exe():
    return os.environ["SOLMIRA_SIM_EXE"]
