#!/usr/bin/python3
"""ULVO Desk as a command on PATH: --help, --version and an option it does not know are answered
without a display, the instance lock, the log or any folder, also while a copy of the same user
runs (which is then not asked to show its window); --minimizado still reaches the running copy.
The real application of the build, a temporary HOME for each case, on the X display of the
environment (under Xvfb without one).

    ULVO_BINARY=build/default/ulvo-desk ULVO_VERSION=0.11.6 tests/e2e/command_test.py
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo", "console"))
import driver  # noqa: E402

BINARY = os.environ.get("ULVO_BINARY", "")
VERSION = os.environ.get("ULVO_VERSION", "")
MAIN_TITLE = "ULVO Desk · Tarsi Remote Support"
USAGE = re.compile(r"^Uso: ulvo-desk \[--minimizado\]\n(.*\n)*  --version ")
# The first record of every start that gets as far as the log.
STARTED = 'msg="ULVO Desk" version='


def tree(folder):
    """Every path below the folder."""
    return sorted(os.path.join(top, n) for top, dirs, files in os.walk(folder) for n in dirs + files)


class Command(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ulvo-command-")
        cls.addClassCleanup(driver.remove, cls.work)
        cls.env = dict(os.environ)
        wm = driver.ensure_window_manager(cls.env)
        if wm:
            cls.addClassCleanup(lambda: (wm.terminate(), wm.wait()))
        # The copy that runs for the cases that say so, in a HOME of its own.
        cls.running_home = os.path.join(cls.work, "running")
        os.makedirs(cls.running_home)
        cls.running = driver.App(BINARY, cls.running_home, cls.env)
        cls.addClassCleanup(cls.running.stop)
        driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", cls.env, timeout=60)

    def start(self, args, display, home):
        env = dict(self.env, HOME=home)
        if not display:
            for name in ("DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(name, None)
        return subprocess.run([BINARY, *args], env=env, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def test_answers_without_starting(self):
        version = "ULVO Desk %s\n" % VERSION
        cases = [
            # arguments, display, running copy, status, standard output, standard error
            (["--help"], False, False, 0, USAGE, ""),
            (["-h"], True, False, 0, USAGE, ""),
            (["--version"], False, False, 0, version, ""),
            (["--version"], True, False, 0, version, ""),
            (["--minimizado", "--version"], False, False, 0, version, ""),
            (["archivo.txt", "--version"], True, False, 0, version, ""),
            (["--bogus"], False, False, 2, "", "ulvo-desk: opción no reconocida: --bogus\n"),
            (["--minimizado=1"], True, False, 2, "", "ulvo-desk: opción no reconocida: --minimizado=1\n"),
            (["--help"], True, True, 0, USAGE, ""),
            (["--version"], True, True, 0, version, ""),
            (["--bogus"], True, True, 2, "", "ulvo-desk: opción no reconocida: --bogus\n"),
        ]
        for n, (args, display, running, status, out, err) in enumerate(cases):
            with self.subTest(args=args, display=display, running=running):
                home = self.running_home if running else os.path.join(self.work, "home-%d" % n)
                os.makedirs(home, exist_ok=True)
                before, starts = tree(home), self.starts()
                r = self.start(args, display, home)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if isinstance(out, str):
                    self.assertEqual(r.stdout, out)
                else:
                    self.assertRegex(r.stdout, out)
                if status == 2:
                    # The reason, then the usage.
                    self.assertTrue(r.stderr.startswith(err), r.stderr)
                    self.assertRegex(r.stderr[len(err):], USAGE)
                else:
                    self.assertEqual(r.stderr, err)
                if running:
                    # No start got as far as the log, so none asked the copy to show its window.
                    self.assertEqual(self.starts(), starts)
                    self.assertIsNone(self.running.proc.poll(), "the running copy ended")
                else:
                    self.assertEqual(tree(home), before, "files or folders made")

    def test_a_minimized_start_still_reaches_the_running_copy(self):
        for args in (["--minimizado"], ["--", "--bogus"]):
            with self.subTest(args=args):
                starts = self.starts()
                r = self.start(args, True, self.running_home)
                self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
                self.assertEqual(self.starts(), starts + 1)
                self.running.wait_log("ULVO Desk ya está abierto")
                self.assertFalse([l for l in self.running.log() if "no se ha podido avisar" in l])
                self.assertIsNone(self.running.proc.poll(), "the running copy ended")

    def starts(self):
        return len([line for line in self.running.log() if STARTED in line])


if __name__ == "__main__":
    if not BINARY or not VERSION:
        sys.exit("set ULVO_BINARY and ULVO_VERSION")
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    unittest.main(verbosity=2)
