#!/usr/bin/python3
"""ULVO Desk on an organization's network, end to end: the real application, built for an https
console named consola.ulvo.test (the e2e-network preset, which this test configures and builds),
under a certificate authority of the test's own put in the system's store, on the X display of the
environment with a private session bus.

- Under that authority the console loads, the bridge answers and the application updates itself to
  the release e2e.release made (version 0.12.0, signed for the e2e preset's root).
- A certificate of another authority is refused by the web view and by the update check alike.
- With the console's name resolving where nothing listens, a CONNECT proxy of the test's own on
  loopback, which asks for credentials, is the only way to it: the console, the update check and
  the package download all go through it, named by the environment (https_proxy, as GLib reads it
  outside GNOME) and by the policy file.
- The policy table: each key, a bad value and an unknown key, a file others may write, a file that
  is not JSON, each against a run of the application.

The authority, the name in /etc/hosts and the policy folder (/run/ulvo-e2e-network, the build's
policy file is there) are the machine's own state: the test runs only where it may change them
(root, with ULVO_DISPOSABLE_MACHINE=1) and puts every one back on every way out.

    ULVO_SOURCE_DIR=. ULVO_PACKAGE=build/e2e/tests/e2e/package-0.12.0 ULVO_BUNDLE_ID=com.tarsi.ulvodesk \
        tests/e2e/network_test.py
"""

import base64
import json
import os
import plistlib
import re
import select
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo", "console"))
import driver  # noqa: E402

NAME = "consola.ulvo.test"
ORIGIN = "https://" + NAME
# Where the console's name resolves: a loopback address of its own, where only the console of the
# direct runs listens (on 443, the URL's port).
ADDRESS = "127.84.72.1"
HOSTS = "/etc/hosts"
HOSTS_LINE = "%s %s  # ulvo-e2e-network\n" % (ADDRESS, NAME)
CA_FILE = "/usr/local/share/ca-certificates/ulvo-e2e-network.crt"
POLICY_DIR = "/run/ulvo-e2e-network"
POLICY = os.path.join(POLICY_DIR, "policies.json")
MAIN_TITLE = "ULVO Desk · Tarsi Remote Support"
CREDENTIALS = ("ana", "s3creto")


wait_for = driver.wait_for


def run(*args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise driver.Failure("%s: %s" % (" ".join(args), r.stderr[-2000:]))
    return r.stdout


def make_authority(folder, name):
    """A certificate authority and a certificate it signed for the console's name and addresses."""
    ca, ca_key = os.path.join(folder, name + "-ca.pem"), os.path.join(folder, name + "-ca.key")
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=ULVO e2e " + name,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(folder, name + ".csr")
    run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + NAME)
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1,IP:%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % (NAME, ADDRESS))
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


class MachineState:
    """The machine's state the test changes, each put back by remove(), which also clears what a
    run that was killed left behind."""

    def __init__(self, ca):
        self.remove()
        with open(HOSTS, "a") as f:
            f.write(HOSTS_LINE)
        shutil.copy(ca, CA_FILE)
        run("update-ca-certificates")
        os.makedirs(POLICY_DIR, mode=0o755)

    @staticmethod
    def remove():
        # /etc/hosts may be a mount of its own: rewritten in place, never replaced.
        with open(HOSTS) as f:
            lines = f.readlines()
        if HOSTS_LINE in lines:
            with open(HOSTS, "w") as f:
                f.writelines(l for l in lines if l != HOSTS_LINE)
        if os.path.exists(CA_FILE):
            os.remove(CA_FILE)
            run("update-ca-certificates", "--fresh")
        shutil.rmtree(POLICY_DIR, ignore_errors=True)


class ConnectProxy(socketserver.ThreadingTCPServer):
    """A CONNECT proxy on 127.0.0.1 that asks for the credentials and carries every tunnel to the
    console's port on 127.0.0.1, whatever host the request names; it keeps the targets asked for."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, to_port):
        self.to_port = to_port
        self.targets = []
        self.refused = 0
        self.authorization = "Basic " + base64.b64encode(("%s:%s" % CREDENTIALS).encode()).decode()
        super().__init__(("127.0.0.1", 0), ConnectHandler)
        self.port = self.server_address[1]
        self.url = "http://%s:%s@127.0.0.1:%d" % (*CREDENTIALS, self.port)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


class ConnectHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = dict(l.split(": ", 1) for l in lines[1:] if ": " in l)
        if method != "CONNECT" or headers.get("Proxy-Authorization") != self.server.authorization:
            self.server.refused += 1
            self.request.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"ulvo\"\r\nContent-Length: 0\r\n\r\n")
            return
        self.server.targets.append(target)
        up = socket.create_connection(("127.0.0.1", self.server.to_port))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            self.carry(up)
        except OSError:
            pass  # either end went away
        finally:
            up.close()

    def carry(self, up):
        """Bytes both ways until either end closes."""
        while True:
            readable, _, _ = select.select([self.request, up], [], [], 60)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (up if s is self.request else self.request).sendall(data)


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        src = os.environ["ULVO_SOURCE_DIR"]
        # The application for the https console: the e2e settings with the console's name and the
        # policy folder; only the bundle is built.
        run("cmake", "--preset", "e2e-network", cwd=src)
        run("cmake", "--build", "--preset", "e2e-network", "-j", "8", cwd=src)
        cls.built = os.path.join(src, "build", "e2e-network", "ULVO Desk.app")
        # The direct runs' console listens on the name's own address, port 443; nothing else on
        # this machine may be there.
        cls.lock = driver.take_lock(driver.E2E_LOCK)
        cls.addClassCleanup(cls.lock.close)
        cls.work = tempfile.mkdtemp(prefix="ulvo-e2e-network-")
        cls.addClassCleanup(driver.remove, cls.work)
        cls.out = os.environ.get("ULVO_E2E_OUT") or cls.work
        os.makedirs(cls.out, exist_ok=True)
        cls.ca, cls.cert, cls.key = make_authority(cls.work, "organizacion")
        cls.other_ca, cls.other_cert, cls.other_key = make_authority(cls.work, "otra")
        # Put back on every way out, a termination from outside included.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        cls.addClassCleanup(MachineState.remove)
        MachineState(cls.ca)

        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = cls.bus.stdout.readline().strip()
        cls.addClassCleanup(lambda: (cls.bus.terminate(), cls.bus.wait(), cls.bus.stdout.close()))
        # No desktop's proxy settings but those a test gives.
        cls.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "XDG_CURRENT_DESKTOP"}
        cls.env["DBUS_SESSION_BUS_ADDRESS"] = address
        wm = driver.ensure_window_manager(cls.env)
        if wm:
            cls.addClassCleanup(lambda: (wm.terminate(), wm.wait()))
        cls.runs = 0

    # ---- the pieces of one run ----

    def console(self, direct=True, cert=None):
        """The console with the release on offer: on the name's address and port when direct, else
        on a free port of 127.0.0.1, which only the proxy knows."""
        cert, key, ca = cert or (self.cert, self.key, self.ca)
        log = open(os.path.join(self.out, "network-console-%d.log" % (Network.runs + 1)), "wb")
        self.addCleanup(log.close)
        server = driver.Server(443 if direct else None, log=log, package=os.environ["ULVO_PACKAGE"],
                               address=ADDRESS if direct else "127.0.0.1", tls=(cert, key), cafile=ca, origin=ORIGIN)
        self.addCleanup(server.stop)
        return server

    def start(self, env=None, policy=None, mode=0o644, owner=0):
        """A run of a fresh copy of the bundle with a fresh HOME, and the policy file as given."""
        Network.runs += 1
        folder = os.path.join(self.work, "run-%d" % Network.runs)
        self.apps = os.path.join(folder, "Mis aplicaciones")
        self.bundle = os.path.join(self.apps, "ULVO Desk.app")
        shutil.copytree(self.built, self.bundle, symlinks=True)
        self.addCleanup(lambda: driver.end_processes(driver.processes_of(self.apps)))
        home = os.path.join(folder, "home")
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/Escritorio"\nXDG_DOCUMENTS_DIR="$HOME/Documentos"\n')
        if os.path.exists(POLICY):
            os.remove(POLICY)
        if policy is not None:
            with open(POLICY, "w") as f:
                f.write(policy if isinstance(policy, str) else json.dumps(policy))
            os.chmod(POLICY, mode)
            os.chown(POLICY, owner, 0)
        app = driver.App(os.path.join(self.bundle, "Contents", "MacOS", "ulvo-desk"), home,
                         dict(self.env, **(env or {})))
        self.addCleanup(app.stop)
        return app

    def loads(self, server):
        """The console's page loads in the main window and the bridge answers it."""
        loaded = server.wait("cargada", pagina="tecnico", timeout=45)
        self.assertTrue(loaded["host"], "the console found no window.chrome.webview")
        version = server.wait("version", pagina="tecnico")
        self.assertEqual(version["version"], "0.11.6")
        driver.wait_window("^" + re.escape(MAIN_TITLE) + "$", self.env)

    def updates(self, app, server):
        """The scheduled check asks about 0.12.0; "Sí" downloads, verifies and swaps it in."""
        self.assertIn("publicada=0.12.0", app.wait_log("versión nueva de ULVO Desk", timeout=30))
        question = driver.wait_dialog(self.env)[0]
        driver.press(question, "Return", self.env)  # "Sí"
        server.wait("descarga", pagina="servidor", timeout=60)
        done = 'level=INFO msg="actualización completada" destino="%s"' % self.bundle
        try:
            wait_for(lambda: any(done in l for l in app.log()), "the swap's completion in the log", timeout=90)
        except driver.Failure as e:
            raise driver.Failure("%s:\n%s" % (e, "\n".join(app.log()[-15:])))
        with open(os.path.join(self.bundle, "Contents", "Info.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["CFBundleVersion"], "0.12.0")

    def dismiss(self):
        driver.press(driver.wait_dialog(self.env)[0], "Escape", self.env)
        driver.wait_window("^ULVO Desk$", self.env, gone=True)

    def events(self, server, ev):
        """The events named ev so far."""
        server.mark()
        return [e for e in server.history if e.get("ev") == ev]

    # ---- the runs ----

    def test_01_https_console_under_the_organizations_authority(self):
        server = self.console()
        app = self.start()
        self.loads(server)
        self.updates(app, server)

    def test_02_another_authority_is_refused_by_both(self):
        server = self.console(cert=(self.other_cert, self.other_key, self.other_ca))
        app = self.start()
        line = app.wait_log('msg="comprobar actualizaciones" err=', timeout=30)
        self.assertIn("no se puede contactar con el servidor: ", line)
        self.assertIn("certificate", line)
        out = os.path.join(app.home, "ulvo-desk.out")
        failure = wait_for(lambda: [l for l in driver.read_text(out).splitlines() if "fallo de carga" in l],
                           "the load failure on standard error", timeout=30)
        self.assertIn(ORIGIN + "/tecnico", driver.read_text(out))
        self.assertFalse(self.events(server, "cargada"), "the console loaded: " + failure[0])
        self.assertFalse(self.events(server, "manifiesto"))

    def through_the_proxy(self, env=None, policy=None):
        server = self.console(direct=False)
        # The name resolves where nothing listens: only the proxy reaches the console.
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex((ADDRESS, 443)), 0)
        proxy = ConnectProxy(server.port)
        self.addCleanup(proxy.stop)
        app = self.start(env=env(proxy) if env else None, policy=policy(proxy) if policy else None)
        self.loads(server)
        self.updates(app, server)
        self.assertTrue(proxy.targets, "nothing went through the proxy")
        self.assertEqual(set(proxy.targets), {NAME + ":443"})
        # The console page, its control socket, the manifest, its signature and the package.
        self.assertGreaterEqual(len(proxy.targets), 4)
        return app

    def test_03_the_proxy_of_the_environment_carries_everything(self):
        self.through_the_proxy(env=lambda p: {"https_proxy": p.url, "http_proxy": p.url})

    def test_04_the_proxy_of_the_policy_carries_everything(self):
        app = self.through_the_proxy(policy=lambda p: {"Proxy": p.url})
        line = app.wait_log('msg=política')
        self.assertIn('clave=Proxy valor=http://127.0.0.1:', line)
        self.assertFalse([l for l in app.log() if CREDENTIALS[1] in l], "the proxy's password is in the log")

    def test_05_policy_table(self):
        server = self.console()
        ignored = 'level=ERROR msg="políticas ignoradas" ruta=%s err=' % POLICY
        cases = [
            # name, the file's text, its mode, the log's lines, the updates that follow, whether
            # the receive folder is the policy's
            ("receive folder and updates off", '{"ReceiveFolder": "~/Recibidos", "Updates": "off"}', 0o644,
             ['level=INFO msg=política ruta=%s clave=ReceiveFolder valor=' % POLICY,
              'level=INFO msg=política ruta=%s clave=Updates valor=off' % POLICY], "off", True),
            ("notify", '{"Updates": "notify"}', 0o644,
             ['level=INFO msg=política ruta=%s clave=Updates valor=notify' % POLICY], "notify", False),
            ("a bad value and an unknown key", '{"Updates": "nunca", "Colour": "rojo", "ReceiveFolder": "~/Recibidos"}',
             0o644, ['level=ERROR msg="política ignorada" ruta=%s clave=Updates err=' % POLICY,
                     'level=ERROR msg="política ignorada" ruta=%s clave=Colour err="clave desconocida"' % POLICY,
                     'level=INFO msg=política ruta=%s clave=ReceiveFolder' % POLICY], "auto", True),
            ("writable by others", '{"Updates": "off"}', 0o666,
             [ignored + '"el grupo u otros usuarios pueden modificar el archivo"'], "auto", False),
            ("not JSON", "Updates=off", 0o644, [ignored + '"no es un objeto JSON: json: '], "auto", False),
        ]
        for name, policy, mode, logged, updates, folder in cases:
            with self.subTest(name):
                mark = server.mark()
                app = self.start(policy=policy, mode=mode)
                # The policies come right after the start's first line.
                wait_for(lambda: all(any(want in l for l in app.log()[1:6]) for want in logged),
                         "%s: %s in the log's first lines" % (name, logged), timeout=30)
                self.assertIn('msg="ULVO Desk"', app.log()[0])
                self.loads(server)
                if updates == "off":
                    # No check at all: the page's check is told the organization manages them.
                    server.order("tecnico", "buscar-actualizaciones")
                    self.dismiss()
                    self.assertFalse([e for e in server.history[mark:] if e.get("ev") == "manifiesto"])
                elif updates == "notify":
                    # Told of 0.12.0, with nothing downloaded, also when the user asks.
                    app.wait_log("versión nueva de ULVO Desk", timeout=30)
                    self.dismiss()
                    server.order("tecnico", "buscar-actualizaciones")
                    self.dismiss()
                    server.mark()
                    self.assertFalse([e for e in server.history[mark:] if e.get("ev") == "descarga"])
                    self.assertFalse([l for l in app.log() if "actualización verificada" in l])
                else:
                    # As without a policy: the question, which "No" puts off.
                    app.wait_log("versión nueva de ULVO Desk", timeout=30)
                    self.dismiss()
                    app.wait_log("actualización aplazada")
                desktop = os.path.join(app.home, "Escritorio")
                self.receives_into(server, os.path.join(app.home, "Recibidos") if folder else desktop)
                app.stop()

    def receives_into(self, server, folder):
        mark = server.mark()
        server.order("tecnico", "abrir", sesion="demo-1")
        server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=30)
        server.order("sesion:demo-1", "recibir", nombre="informe.txt", tipo="", tamano="5")
        saved = server.wait("guardado", since=mark, timeout=60)
        self.assertEqual(saved["error"], "")
        self.assertEqual(saved["ruta"], os.path.join(folder, "informe.txt"))


def why_skip():
    if os.geteuid() != 0 or os.environ.get("ULVO_DISPOSABLE_MACHINE") != "1":
        return ("it puts a certificate authority in the system's store, a name in /etc/hosts and root's policy "
                "files on this machine: only as root with ULVO_DISPOSABLE_MACHINE=1 (.ci/run sets it)")
    return None


if __name__ == "__main__":
    reason = why_skip()
    if reason:
        print("SKIPPED network test: " + reason, flush=True)
        sys.exit(77)
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    unittest.main(failfast=False, verbosity=2)
