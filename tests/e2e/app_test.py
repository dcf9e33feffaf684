#!/usr/bin/python3
"""ULVO Desk end to end: the real application, built for the demo console of this machine and run
from a copy of its bundle in a folder whose name has a space, with a temporary HOME, on the X
display of the environment (under Xvfb in CI), a private session bus with a stand-in file manager,
and, where one can run, a private sshd. Everything is checked the way a user sees it: windows and
their titles, files on disk, the log, what the pages show, curl and ssh through the tunnels. The
build trusts the demo root key; the console offers version 0.12.0 of this checkout, made, sealed
and signed by scripts/release with the demo's second team key under the root's second certificate.
A tampered copy of it is refused before anything is downloaded, a copy whose executable ends at
once is swapped back, the release itself replaces the bundle and starts by itself, and then
releases signed under the retired first certificate or an expired one are refused. The steps share
one run of the application and go in order.

    ULVO_BUNDLE="build/e2e/ULVO Desk.app" ULVO_BUNDLE_ID=com.tarsi.ulvodesk ULVO_CONSOLE_PORT=8471 \
        ULVO_PACKAGE=build/e2e/tests/e2e/package-0.12.0 \
        ULVO_RELEASE_TOOL=build/release-tool/ulvo-desk-release tests/e2e/app_test.py
"""

import hashlib
import json
import os
import plistlib
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo", "console"))
import driver  # noqa: E402
import pattern  # noqa: E402

DEMO = os.path.join(HERE, "..", "..", "demo")
# The demo root certifies team key A (the demo team's) with serial 1 and team key B with serial 2;
# the build trusts the root, and 0.12.0 comes signed by B.
ROOT = os.path.join(DEMO, "demo-root-key.pem")
TEAM_A, CERT_A = os.path.join(DEMO, "demo-team-key.pem"), os.path.join(DEMO, "demo-team-key.cert")
TEAM_B, CERT_B = os.path.join(DEMO, "demo-team-key-2.pem"), os.path.join(DEMO, "demo-team-key-2.cert")
MAIN_TITLE = "ULVO Desk · Tarsi Remote Support"
VIEWER_TITLE = "ULVO · Servidor Web 2 · Ana Pérez"
BIG = 50 * 1024 * 1024


def tool(*args):
    """The release tool scripts/release builds, run on the maker's files; its output."""
    r = subprocess.run([os.environ["ULVO_RELEASE_TOOL"], *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise driver.Failure("ulvo-desk-release %s: %s" % (args[0], r.stderr))
    return r.stdout


def unpack(package, folder):
    """The entries of a zip into the folder, with their stored modes and links."""
    with zipfile.ZipFile(package) as z:
        for info in z.infolist():
            path = os.path.join(folder, info.filename)
            mode = info.external_attr >> 16
            if info.is_dir():
                os.makedirs(path, exist_ok=True)
            elif stat.S_ISLNK(mode):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(z.read(info).decode(), path)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(z.read(info))
                os.chmod(path, stat.S_IMODE(mode) or 0o644)


def pack(folder, package):
    """Every entry below the folder into a new zip, with modes and links, as zip -r -y stores them."""
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
        for top, dirs, files in os.walk(folder):
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, folder)
                st = os.lstat(path)
                if stat.S_ISDIR(st.st_mode):
                    info = zipfile.ZipInfo(rel + "/")
                    info.external_attr = (st.st_mode & 0xFFFF) << 16
                    z.writestr(info, b"")
                elif stat.S_ISLNK(st.st_mode):
                    info = zipfile.ZipInfo(rel)
                    info.external_attr = (st.st_mode & 0xFFFF) << 16
                    z.writestr(info, os.readlink(path))
                else:
                    info = zipfile.ZipInfo(rel)
                    info.external_attr = (st.st_mode & 0xFFFF) << 16
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(path, "rb") as f:
                        z.writestr(info, f.read())


def genuine_package():
    """The zip of the release scripts/release made, which its manifest names."""
    with open(os.path.join(os.environ["ULVO_PACKAGE"], "ulvo-desk-linux.json")) as f:
        url = json.load(f)["url"]
    return os.path.join(os.environ["ULVO_PACKAGE"], url.rsplit("/", 1)[-1])


wait_for = driver.wait_for


class SessionBus:
    """A private D-Bus session bus with the stand-in file manager on it."""

    def __init__(self, folder):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.record = os.path.join(folder, "file-manager.jsonl")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.manager = subprocess.Popen([driver.PYTHON, os.path.join(HERE, "file_manager.py"), self.record], env=env)
        wait_for(lambda: self.calls(ready=True), "the stand-in file manager on the bus")

    def calls(self, ready=False):
        try:
            with open(self.record) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [c for c in lines if ready == ("listo" in c)]

    def stop(self):
        for p in (self.manager, self.daemon):
            p.terminate()
            p.wait()
        self.daemon.stdout.close()


class Sshd:
    """A private sshd on a loopback port that accepts one key for the current user."""

    def __init__(self, folder):
        self.folder = folder
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if not os.path.exists(sshd):
            raise unittest.SkipTest("no sshd here (openssh-server)")
        for key in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, key)],
                           check=True)
        shutil.copy(os.path.join(folder, "client.pub"), os.path.join(folder, "authorized_keys"))
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
        # A port chosen free, and chosen again when another program takes it first.
        for _ in range(driver.PORT_TRIES):
            self.port = driver.free_port()
            if self.start(sshd):
                return
        raise unittest.SkipTest("sshd finds no free port here")

    def start(self, sshd):
        """Starts sshd on self.port and waits until it listens there; False when another program
        took the port first."""
        config = os.path.join(self.folder, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\nPidFile %s\n"
                    "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\n"
                    % (self.port, os.path.join(self.folder, "host"), os.path.join(self.folder, "authorized_keys"),
                       os.path.join(self.folder, "sshd.pid")))
        self.log = open(os.path.join(self.folder, "sshd.log"), "wb")
        self.proc = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not driver.listens(self.proc.pid, self.port):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                with open(os.path.join(self.folder, "sshd.log"), errors="replace") as f:
                    said = f.read().strip()
                if "Address already in use" in said:
                    return False
                raise unittest.SkipTest("sshd does not start here: " + said[-300:])
            time.sleep(0.1)
        return True

    def ssh(self, port, command):
        user = pwd.getpwuid(os.getuid()).pw_name
        return subprocess.run(["ssh", "-F", "/dev/null", "-p", str(port), "-i", os.path.join(self.folder, "client"),
                               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                               "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20",
                               "%s@127.0.0.1" % user, command],
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.log.close()


def distinct_colours(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pixels = GdkPixbuf.Pixbuf.new_from_file(path).get_pixels()
    return len({pixels[i:i + 3] for i in range(0, len(pixels), 3 * 97)})


class Desk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every part is undone by a class clean-up, also when a later part fails to start. The
        # console's port is built into the application: one user of it at a time.
        cls.lock = driver.take_lock(driver.E2E_LOCK)
        cls.addClassCleanup(cls.lock.close)
        port = int(os.environ.get("ULVO_CONSOLE_PORT", "8471"))
        cls.bundle_id = os.environ["ULVO_BUNDLE_ID"]
        cls.work = tempfile.mkdtemp(prefix="ulvo-e2e-")
        cls.addClassCleanup(driver.remove, cls.work)
        # The bundle runs wherever it is copied; updates are unpacked beside it.
        cls.apps = os.path.join(cls.work, "Mis aplicaciones")
        cls.bundle = os.path.join(cls.apps, "ULVO Desk.app")
        shutil.copytree(os.environ["ULVO_BUNDLE"], cls.bundle, symlinks=True)
        cls.binary = os.path.join(cls.bundle, "Contents", "MacOS", "ulvo-desk")
        # The version the update starts by itself is no child of this test.
        cls.addClassCleanup(lambda: driver.end_processes(driver.processes_of(cls.apps)))
        cls.out = os.environ.get("ULVO_E2E_OUT") or cls.work
        os.makedirs(cls.out, exist_ok=True)
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        # The user's folders, named as in a Spanish desktop session.
        os.makedirs(os.path.join(cls.home, ".config"))
        with open(os.path.join(cls.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/Escritorio"\nXDG_DOCUMENTS_DIR="$HOME/Documentos"\n')
        cls.desktop = os.path.join(cls.home, "Escritorio")

        cls.bus = SessionBus(cls.work)
        cls.addClassCleanup(cls.bus.stop)
        try:
            os.makedirs(os.path.join(cls.work, "ssh"))
            cls.sshd = Sshd(os.path.join(cls.work, "ssh"))
            cls.addClassCleanup(cls.sshd.stop)
        except unittest.SkipTest as e:
            cls.sshd, cls.no_sshd = None, str(e)
        server_log = open(os.path.join(cls.out, "console.log"), "wb")
        cls.addClassCleanup(server_log.close)
        cls.server = driver.Server(port, allowed=[cls.sshd.port] if cls.sshd else [], log=server_log,
                                   package=os.environ["ULVO_PACKAGE"])
        cls.addClassCleanup(cls.server.stop)
        # The default browser, as xdg-open finds it on a desktop without a desktop environment.
        cls.browsed = os.path.join(cls.work, "browser.txt")
        browser = os.path.join(cls.work, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % cls.browsed)
        os.chmod(browser, 0o755)
        cls.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=cls.bus.address, BROWSER=browser)
        wm = driver.ensure_window_manager(cls.env)
        if wm:
            cls.addClassCleanup(lambda: (wm.terminate(), wm.wait()))
        cls.app = driver.App(cls.binary, cls.home, cls.env)
        cls.addClassCleanup(cls.app.stop)

    def shot(self, name, window):
        # A window just mapped may not be painted yet: look again for a few seconds.
        path = os.path.join(self.out, name)
        for _ in range(6):
            time.sleep(0.5)
            driver.screenshot(path, window, self.env)
            if distinct_colours(path) > 8:
                return
        self.fail("%s looks blank" % path)

    def activate(self, window):
        driver.activate(window, self.env)

    def key(self, window, keys):
        driver.press(window, keys, self.env)

    def viewer(self):
        return driver.windows("^" + re.escape(VIEWER_TITLE) + "$", self.env)

    def active_window(self):
        """The window with the focus; none while the focus moves from one window to another, when
        the window manager names no active window for a moment."""
        return driver.xdotool("getactivewindow", env=self.env, check=False)

    def host_caught_up(self):
        """Waits until the host has answered a request the console sends now: whatever came before
        it has been handled, so what has not happened by then did not happen."""
        mark = self.server.mark()
        self.server.order("tecnico", "version")
        self.server.wait("version", since=mark, pagina="tecnico")

    # ---- the steps, in order ----

    def test_01_start_log_and_lock(self):
        first = self.app.wait_log("msg=")
        self.assertRegex(first, r'^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO '
                                r'msg="ULVO Desk" version=0\.11\.6 consola=http://127\.0\.0\.1:%d/tecnico$'
                         % self.server.port)
        lock = os.path.join(self.home, ".local", "share", "ULVO Desk", "ulvo-desk.lock")
        self.assertEqual(os.stat(lock).st_mode & 0o777, 0o600)

        second = subprocess.run([self.binary], env=dict(self.env, HOME=self.home), timeout=20,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0)
        self.app.wait_log("ULVO Desk ya está abierto")
        self.assertIsNone(self.app.proc.poll(), "the first instance ended")

    def test_02_scheduled_update_check_asks_and_no_postpones(self):
        line = self.app.wait_log("versión nueva de ULVO Desk", timeout=30)
        self.assertIn("instalada=0.11.6 publicada=0.12.0", line)
        # Native dialogs carry the application's name; the question's own title is its heading.
        question = driver.wait_window("^ULVO Desk$", self.env)[0]
        self.shot("update-question.png", question)
        self.key(question, "Escape")
        driver.wait_window("^ULVO Desk$", self.env, gone=True)
        self.assertIn("version=0.12.0", self.app.wait_log("actualización aplazada"))

    def test_03_main_window_shows_console_and_version(self):
        main = driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", self.env)
        self.assertEqual(len(main), 1)
        # The desktop entry's StartupWMClass: the window's class and instance name.
        pattern_id = "^" + re.escape(self.bundle_id) + "$"
        for kind in ("--class", "--classname"):
            found = driver.xdotool("search", "--onlyvisible", kind, pattern_id, env=self.env, check=False).split()
            self.assertIn(main[0], found, "WM_CLASS %s is not %s" % (kind, self.bundle_id))
        loaded = self.server.wait("cargada", pagina="tecnico", timeout=30)
        self.assertTrue(loaded["host"], "the console found no window.chrome.webview")
        version = self.server.wait("version", pagina="tecnico")
        self.assertEqual((version["version"], version["plataforma"]), ("0.11.6", "linux"))
        self.shot("main-window.png", main[0])

    def test_03b_link_to_another_site_opens_in_browser(self):
        mark = self.server.mark()
        self.server.order("tecnico", "enlace")
        opened = wait_for(lambda: os.path.exists(self.browsed) and driver.read_text(self.browsed), "the browser")
        self.assertEqual(opened, "https://www.debian.org/doc/\n")
        self.host_caught_up()
        self.assertFalse([e for e in self.server.history[mark:] if e.get("ev") == "cargada"], "the console navigated")
        self.assertEqual(len(driver.windows("^" + re.escape(MAIN_TITLE) + "$", self.env)), 1)

    def test_04_viewer_opens_once_and_comes_back_to_front(self):
        mark = self.server.mark()
        self.server.order("tecnico", "abrir", sesion="demo-1")
        self.server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=30)
        viewer = wait_for(self.viewer, "the viewer with the session's title")
        self.assertEqual(len(viewer), 1)

        main = driver.windows("^" + re.escape(MAIN_TITLE) + "$", self.env)[0]
        self.activate(main)
        mark = self.server.mark()
        self.server.order("tecnico", "abrir", sesion="demo-1")
        self.server.wait("abrir", since=mark, sesion="demo-1")
        wait_for(lambda: self.active_window() == viewer[0], "the viewer in front")
        self.assertEqual(self.viewer(), viewer, "a second viewer opened for the same session")
        self.assertFalse([e for e in self.server.history[mark:] if e.get("ev") == "cargada"],
                         "the viewer reloaded")

    def test_04b_opening_again_shows_the_hidden_main_window(self):
        # Closing the main window only hides it; starting the program again brings the same window
        # back, page and all. A minimized start shows it and leaves the focus where it was.
        pattern = "^" + re.escape(MAIN_TITLE) + "$"
        main = driver.windows(pattern, self.env)
        self.assertEqual(len(main), 1)
        viewer = self.viewer()[0]
        mark = self.server.mark()
        for args in ([], ["--minimizado"]):
            with self.subTest(args=args):
                self.key(main[0], "ctrl+w")
                driver.wait_window(pattern, self.env, gone=True)
                self.activate(viewer)
                second = subprocess.run([self.binary, *args], env=dict(self.env, HOME=self.home), timeout=20,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.assertEqual(second.returncode, 0)
                # The second start has ended once the window was shown.
                self.assertEqual(driver.windows(pattern, self.env), main, "not the same window, or none")
                active = main[0] if not args else viewer
                wait_for(lambda: self.active_window() == active,
                         "the focus on %s" % ("the main window" if not args else "the viewer"))
        self.assertFalse([e for e in self.server.history[mark:] if e.get("ev") == "cargada"], "the console reloaded")
        self.assertFalse([l for l in self.app.log() if "no se ha podido avisar" in l], "a second start was not heard")
        self.assertIsNone(self.app.proc.poll())

    def receive(self, name, kind, size):
        mark = self.server.mark()
        self.server.order("sesion:demo-1", "recibir", nombre=name, tipo=kind, tamano=str(size))
        saved = self.server.wait("guardado", since=mark, timeout=60)
        self.assertEqual(saved["error"], "", "the page was told the transfer failed")
        return saved["ruta"]

    def test_05_file_on_desktop_with_mark_recording_in_documents(self):
        cases = [
            # announced name, kind, size, folder, saved name, marked as downloaded
            ("..\\informe: prueba.dat", "", 2 * 1024 * 1024 + 5, self.desktop, "informe_ prueba.dat", True),
            ("informe: prueba.dat", "", 40000, self.desktop, "informe_ prueba (1).dat", True),
            ("grabación demo-1.dat", "recording", 3 * 32768, os.path.join(self.home, "Documentos", "ULVO Grabaciones"),
             "grabación demo-1.dat", False),
        ]
        for name, kind, size, folder, saved_name, marked in cases:
            with self.subTest(name=name, kind=kind):
                path = self.receive(name, kind, size)
                self.assertEqual(path, os.path.join(folder, saved_name))
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == pattern.data(0, size), "%s differs from what the page sent" % path)
                try:
                    mark = os.getxattr(path, "user.com.apple.quarantine").decode()
                except OSError:
                    mark = None
                if marked:
                    self.assertRegex(mark or "", r"^0083;[0-9a-f]+;ULVO Desk;$")
                else:
                    self.assertIsNone(mark, "a recording carries the downloaded mark")
                line = self.app.wait_log('ruta="%s"' % path)
                self.assertIn('msg="archivo guardado"', line)
                self.assertIn("grabacion=%s" % ("true" if kind else "false"), line)
        leftovers = [f for f in os.listdir(self.desktop) if f.startswith(".ulvo-")]
        self.assertEqual(leftovers, [])

    def test_06_reveal_only_what_was_saved(self):
        saved = os.path.join(self.desktop, "informe_ prueba.dat")
        stranger = os.path.join(self.desktop, "no-recibido.txt")
        with open(stranger, "w") as f:
            f.write("este archivo no llegó por ULVO Desk\n")
        self.server.order("sesion:demo-1", "revelar", ruta=stranger)
        self.server.order("sesion:demo-1", "revelar", ruta=saved.replace("/Escritorio/", "/Escritorio//./"))
        # The host handles a page's messages in order: once the reveal asked for after the
        # stranger's has reached the file manager, the stranger's has been handled too.
        self.server.order("sesion:demo-1", "revelar", ruta=saved)
        calls = wait_for(lambda: len(self.bus.calls()) >= 2 and self.bus.calls(), "two calls to the file manager")
        shown = [urllib.parse.unquote(urllib.parse.urlsplit(u).path) for c in calls for u in c["uris"]]
        self.assertEqual([c["metodo"] for c in calls], ["ShowItems", "ShowItems"])
        self.assertEqual(shown, [saved, saved])

    def test_06b_nothing_of_the_application_answers_on_the_session_bus(self):
        # Every process of the user can call on the session bus: an application registered there
        # would take menu codes (3 quits) from any of them. Every connection on the bus is asked,
        # the application's own among them (its status item and the reveal above use the bus).
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self.bus.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.addCleanup(bus.close_sync, None)

        # A connection that dispatches no method calls never answers: one second tells that apart
        # from an answer as well as five, and a quit would still show in the end.
        def call(name, path, iface, method, args=None):
            return bus.call_sync(name, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 1000, None)

        names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames").unpack()[0]

        def of_application(name):
            try:
                pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,))).unpack()[0]
            except GLib.Error:
                return False
            return pid == self.app.proc.pid
        # Only the application's own connections: the other peers on the bus (the stand-in file
        # manager) need not answer at all, and each of them would cost a time-out per call.
        names = [n for n in names if n.startswith(":") and of_application(n)] + [self.bundle_id]
        self.assertGreater(len(names), 1, "the application has no connection on the bus to ask")
        paths = ["/" + self.bundle_id.replace(".", "/").replace("-", "_"), "/org/gtk/Application/anonymous"]
        quit_code = GLib.Variant("(sava{sv})", ("menu", [GLib.Variant("i", 3)], {}))
        no_data = GLib.Variant("(a{sv})", ({},))
        # Listing first: an application that answers it fails the step before anything quits it.
        attempts = [("org.gtk.Actions", "List", None), ("org.gtk.Actions", "Activate", quit_code),
                    ("org.freedesktop.Application", "ActivateAction", quit_code),
                    ("org.gtk.Application", "Activate", no_data), ("org.freedesktop.Application", "Activate", no_data)]
        for name in names:
            for path in paths:
                for iface, method, args in attempts:
                    try:
                        call(name, path, iface, method, args)
                    except GLib.Error:
                        continue
                    self.fail("%s %s answered %s.%s" % (name, path, iface, method))
        self.host_caught_up()
        self.assertIsNone(self.app.proc.poll(), "ULVO Desk quit")

    def test_07_http_through_tunnel_is_byte_exact(self):
        mark = self.server.mark()
        self.server.order("sesion:demo-1", "tunel-web")
        local = self.server.wait("tunel", since=mark, id="web")["local"]
        self.assertIn("local=%d" % local, self.app.wait_log("túnel: puerto local abierto"))
        base = "http://127.0.0.1:%d" % local

        page = subprocess.run(["curl", "-sS", "--max-time", "20", base + "/"], capture_output=True, text=True)
        self.assertIn("Hola desde Servidor Web 2", page.stdout, page.stderr)

        body = os.path.join(self.work, "datos.bin")
        got = subprocess.run(["curl", "-sS", "--max-time", "120", "-o", body, "-w", "%{http_code} %{size_download}",
                              "%s/datos/%d" % (base, BIG)], capture_output=True, text=True)
        self.assertEqual(got.stdout, "200 %d" % BIG, got.stderr)
        with open(body, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(pattern.data(0, BIG)).hexdigest())
        os.remove(body)
        self.shot("viewer.png", self.viewer()[0])

    def test_08_ssh_through_relay_tunnel(self):
        if not self.sshd:
            self.skipTest(self.no_sshd)
        mark = self.server.mark()
        self.server.order("sesion:demo-1", "tunel", id="ssh", tipo="other", puerto=str(self.sshd.port))
        local = self.server.wait("tunel", since=mark, id="ssh")["local"]
        r = self.sshd.ssh(local, "echo ulvo-$((6*7)); uname -s")
        self.assertEqual(r.stdout.split(), ["ulvo-42", "Linux"], r.stderr)

    def installed_version(self):
        with open(os.path.join(self.bundle, "Contents", "Info.plist"), "rb") as f:
            return plistlib.load(f)["CFBundleVersion"]

    def check_refused(self, err, shot=None):
        """A manual check whose manifest the application refuses: the message, the log line, and
        the application going on as it was, with nothing downloaded beside the bundle."""
        mark = self.server.mark()
        self.server.order("tecnico", "buscar-actualizaciones")
        message = driver.wait_dialog(self.env)[0]
        line = wait_for(lambda: [l for l in self.app.log()[-5:] if "msg=\"comprobar actualizaciones\" err=" in l
                                 and err in l], "the refusal in the log")[0]
        self.assertTrue(line.endswith(' err="el manifiesto no está bien firmado: %s"' % err), line)
        if shot:
            self.shot(shot, message)
        self.key(message, "Return")
        driver.wait_window("^ULVO Desk$", self.env, gone=True)
        self.assertFalse([e for e in self.server.history[mark:] if e.get("ev") == "descarga"])
        self.assertEqual(os.listdir(self.apps), ["ULVO Desk.app"])

    def test_09_a_tampered_release_is_refused_before_the_download(self):
        # The package with one byte changed and a manifest that matches it, under the genuine
        # manifest's signature.
        self.server.offer("tampered")
        self.addCleanup(self.server.offer, "genuine")
        self.check_refused("la firma no corresponde al manifiesto", "update-refused.png")
        self.assertEqual(self.installed_version(), "0.11.6")
        self.assertIsNone(self.app.proc.poll(), "ULVO Desk quit after a refused check")

    def release_folder(self, name, version, key, cert, change=None):
        """A release as scripts/release leaves it, in a folder of the test's: the genuine package,
        its bundle changed by `change` and sealed again with the team key `key` when given, a
        manifest of `version` and its signature by `key` under the certificate `cert`."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        package = genuine_package()
        # Named as the manifest's url ends, as scripts/release names it.
        zip_path = os.path.join(folder, name + ".zip")
        if change:
            stage = os.path.join(folder, "sellado")
            unpack(package, stage)
            change(os.path.join(stage, "ULVO Desk.app"))
            tool("seal", key, self.bundle_id, os.path.join(stage, "ULVO Desk.app"))
            pack(stage, zip_path)
        else:
            shutil.copy(package, zip_path)
        with open(zip_path, "rb") as f:
            data = f.read()
        manifest = {"version": version, "url": "/descargas/%s.zip" % name, "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest()}
        with open(os.path.join(folder, "ulvo-desk-linux.json"), "w") as f:
            json.dump(manifest, f)
        tool("sign-manifest", key, cert, os.path.join(folder, "ulvo-desk-linux.json"))
        return folder

    def test_10_close_handshake_asks_then_closes(self):
        viewer = self.viewer()[0]
        mark = self.server.mark()
        self.key(viewer, "ctrl+w")
        self.server.wait("cierre-pedido", since=mark)
        confirm = driver.wait_window("^ULVO Desk$", self.env)[0]
        self.key(confirm, "Return")
        # Only the page's own "close" closes the viewer after one request.
        wait_for(lambda: not self.viewer(), "the viewer closed")
        self.app.wait_log("túnel: cerrado")

    def test_10b_a_new_version_that_ends_at_once_is_never_installed(self):
        # 0.12.0 whose executable ends at once, sealed and signed as the genuine one.
        def ends_at_once(app):
            shutil.copy("/bin/false", os.path.join(app, "Contents", "MacOS", "ulvo-desk"))
        self.server.offer_folder(self.release_folder("sale-al-arrancar", "0.12.0", TEAM_B, CERT_B, ends_at_once))
        self.addCleanup(self.server.offer, "genuine")
        mark = self.server.mark()
        self.server.order("tecnico", "buscar-actualizaciones")
        self.key(driver.wait_dialog(self.env)[0], "Return")  # "Sí"
        self.assertEqual(self.app.proc.wait(60), 0)
        # The swap's check of the new version sees it end at once, before anything is exchanged, and
        # starts 0.11.6 again, which answers the console.
        back = ('level=ERROR msg="actualización: la versión nueva no arranca" err="exit status 1" destino="%s"'
                % self.bundle)
        wait_for(lambda: any(back in l for l in self.app.log()), "the failed check in the log", timeout=60)
        version = self.server.wait("version", since=mark, timeout=60, pagina="tecnico")
        self.assertEqual(version["version"], "0.11.6")
        self.assertEqual(self.installed_version(), "0.11.6")
        wait_for(lambda: os.listdir(self.apps) == ["ULVO Desk.app"], "the new version removed")
        driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", self.env)

    def test_11_update_replaces_the_bundle_and_starts_by_itself(self):
        mark = self.server.mark()
        old = set(driver.processes_of(self.apps))
        self.server.order("tecnico", "buscar-actualizaciones")
        question = driver.wait_dialog(self.env)[0]
        self.key(question, "Return")  # "Sí"
        # The old version (started again by the rollback: no child of ours) quits by itself once the
        # release is verified ...
        wait_for(lambda: not old & set(driver.processes_of(self.apps)), "the end of 0.11.6", timeout=60)
        # ... the swap puts the new bundle in place and starts it, and the console says so.
        version = self.server.wait("version", since=mark, timeout=60, version="0.12.0")
        self.assertEqual(version["plataforma"], "linux")
        # The log is the same file; the first process has ended, so wait for the line here.
        started = wait_for(lambda: [l for l in self.app.log() if 'msg="ULVO Desk" version=0.12.0 ' in l],
                           "the log of ULVO Desk 0.12.0")
        self.assertRegex(started[0], r'level=INFO msg="ULVO Desk" version=0\.12\.0 consola=')
        main = driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", self.env)[0]
        self.shot("updated.png", main)
        self.assertEqual(self.installed_version(), "0.12.0")
        # Once up, the new version removes the previous bundle, and the swap sees it go.
        wait_for(lambda: os.listdir(self.apps) == ["ULVO Desk.app"], "the previous bundle removed")
        done = 'level=INFO msg="actualización completada" destino="%s"' % self.bundle
        wait_for(lambda: any(done in l for l in self.app.log()), "the swap's completion in the log")
        self.assertTrue(driver.processes_of(self.apps), "no ULVO Desk runs from the bundle")

    def test_11b_a_retired_or_expired_certificate_is_refused(self):
        # 0.12.0 came under the second certificate, of team key B: the first one's key A is retired.
        self.check_refused_folder(self.release_folder("firmado-por-a", "0.13.0", TEAM_A, CERT_A),
                                  "el certificado de publicación número 1 ha sido sustituido por el número 2")
        expired = os.path.join(self.work, "caducado.cert")
        tool("certify", ROOT, tool("team", TEAM_B).split("ULVO_TEAM_KEY=")[1].strip(), "3", "2020-01-01", expired,
             "--expired")
        self.check_refused_folder(self.release_folder("caducado", "0.13.0", TEAM_B, expired),
                                  "el certificado de publicación caducó el 2020-01-01T00:00:00Z")
        self.assertEqual(self.installed_version(), "0.12.0")

    def check_refused_folder(self, folder, err):
        self.server.offer_folder(folder)
        self.addCleanup(self.server.offer, "genuine")
        self.check_refused(err)

    def test_12_ctrl_q_quits_the_new_version(self):
        main = driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", self.env)[0]
        self.key(main, "ctrl+q")
        wait_for(lambda: not driver.processes_of(self.apps), "the end of ULVO Desk 0.12.0")


if __name__ == "__main__":
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    unittest.main(failfast=False, verbosity=2)
