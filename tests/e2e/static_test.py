#!/usr/bin/python3
"""The release folder served as it is by a plain static web server: the folder scripts/release
wrote (e2e.release) is /descargas/ of Python's http.server on loopback, with no path rewritten,
and the demo console hands every request under /descargas/ to it, as a console's front server
hands the folder to a static one. ULVO Desk 0.11.6, run from a copy of the e2e bundle with a
temporary HOME, is offered 0.12.0 by its scheduled check, and «Sí» replaces the bundle with the
release, which starts by itself: the manifest, its signature and the zip it names all come from
the static server.

    ULVO_BUNDLE="build/e2e/ULVO Desk.app" ULVO_CONSOLE_PORT=8471 \\
        ULVO_PACKAGE=build/e2e/tests/e2e/package-0.12.0 tests/e2e/static_test.py
"""

import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo", "console"))
import driver  # noqa: E402

MAIN_TITLE = "ULVO Desk · Tarsi Remote Support"


class StaticServer:
    """python3 -m http.server on a free loopback port, serving the folder."""

    def __init__(self, folder, log):
        for _ in range(driver.PORT_TRIES):
            self.port = driver.free_port()
            self.proc = subprocess.Popen([driver.PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                          folder, str(self.port)], stdout=log, stderr=log)
            deadline = time.time() + 10
            while not driver.listens(self.proc.pid, self.port) and self.proc.poll() is None:
                if time.time() > deadline:
                    self.stop()
                    raise driver.Failure("http.server does not listen on %d" % self.port)
                time.sleep(0.1)
            if self.proc.poll() is None:
                self.origin = "http://127.0.0.1:%d" % self.port
                return
            # Another program took the port first: choose again.
        raise driver.Failure("no free port for http.server in %d tries" % driver.PORT_TRIES)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class Static(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = driver.take_lock(driver.E2E_LOCK)
        cls.addClassCleanup(cls.lock.close)
        cls.work = tempfile.mkdtemp(prefix="ulvo-static-")
        cls.addClassCleanup(driver.remove, cls.work)
        cls.apps = os.path.join(cls.work, "Aplicaciones")
        cls.bundle = os.path.join(cls.apps, "ULVO Desk.app")
        shutil.copytree(os.environ["ULVO_BUNDLE"], cls.bundle, symlinks=True)
        # The version the update starts by itself is no child of this test.
        cls.addClassCleanup(lambda: driver.end_processes(driver.processes_of(cls.apps)))
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        # The web server's own folder, whose /descargas/ is the release folder as written.
        www = os.path.join(cls.work, "www")
        os.makedirs(www)
        os.symlink(os.path.realpath(os.environ["ULVO_PACKAGE"]), os.path.join(www, "descargas"))
        log = open(os.path.join(cls.work, "servers.log"), "wb")
        cls.addClassCleanup(log.close)
        cls.static = StaticServer(www, log)
        cls.addClassCleanup(cls.static.stop)
        cls.server = driver.Server(int(os.environ.get("ULVO_CONSOLE_PORT", "8471")), log=log,
                                   downloads=cls.static.origin)
        cls.addClassCleanup(cls.server.stop)
        cls.env = dict(os.environ)
        wm = driver.ensure_window_manager(cls.env)
        if wm:
            cls.addClassCleanup(lambda: (wm.terminate(), wm.wait()))

    def installed_version(self):
        with open(os.path.join(self.bundle, "Contents", "Info.plist"), "rb") as f:
            return plistlib.load(f)["CFBundleVersion"]

    def test_the_update_comes_from_the_static_server(self):
        with open(os.path.join(os.environ["ULVO_PACKAGE"], "ulvo-desk-linux.json")) as f:
            zip_path = json.load(f)["url"]
        app = driver.App(os.path.join(self.bundle, "Contents", "MacOS", "ulvo-desk"), self.home, self.env)
        self.addCleanup(app.stop)
        self.assertIn("instalada=0.11.6 publicada=0.12.0", app.wait_log("versión nueva de ULVO Desk", timeout=60))
        driver.press(driver.wait_dialog(self.env)[0], "Return", self.env)  # «Sí»
        self.server.wait("version", timeout=90, version="0.12.0")
        self.assertEqual(self.installed_version(), "0.12.0")
        driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", self.env)
        done = 'level=INFO msg="actualización completada" destino="%s"' % self.bundle
        deadline = time.time() + 30
        while not any(done in line for line in app.log()):
            self.assertLess(time.time(), deadline, "the swap's completion is not in the log")
            time.sleep(0.2)
        served = {(e["ruta"], e["estado"]) for e in self.server.history if e.get("ev") == "reenviada"}
        for path in ("/descargas/ulvo-desk-linux.json", "/descargas/ulvo-desk-linux.json.sig", zip_path):
            self.assertIn((path, 200), served)


if __name__ == "__main__":
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    unittest.main(verbosity=2)
