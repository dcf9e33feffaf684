#!/usr/bin/python3
"""The Debian package, made once by cpack from the build: its files and control fields read back
with dpkg-deb, the whole package checked by lintian, its desktop entry and AppStream metainfo by
their validators, its apt source read as deb822 and its keyring proved with gpgv against a signature
of the demo repository key, and the application started from the package's tree (dpkg-deb -x into
a temporary root, nothing installed into the machine) against the demo console, under the X display
of the environment.

    ULVO_BINARY_DIR=build/e2e ULVO_BUNDLE="build/e2e/ULVO Desk.app" ULVO_BUNDLE_ID=com.tarsi.ulvodesk \\
        ULVO_VERSION=0.11.6 ULVO_CONSOLE_PORT=8471 tests/package/deb_test.py
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo", "console"))
import driver  # noqa: E402
from bundle_test import desktop_entry, exec_argv, tree, validate_desktop_entry  # noqa: E402

BINARY_DIR = os.environ["ULVO_BINARY_DIR"]
BUNDLE = os.environ["ULVO_BUNDLE"]
BUNDLE_ID = os.environ["ULVO_BUNDLE_ID"]
VERSION = os.environ["ULVO_VERSION"]
APP = "opt/ulvo-desk/ULVO Desk.app"
MARK = APP + "/Contents/Resources/installed-by-package"
SOURCE = "etc/apt/sources.list.d/ulvo-desk.sources"
KEYRING = "usr/share/keyrings/ulvo-desk-archive-keyring.pgp"
DEMO_APT_KEY = os.path.join(HERE, "..", "..", "demo", "demo-team-key-apt.asc")


def os_release():
    with open("/etc/os-release") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


# The package is built for this system's Debian release: its number in the version, its codename
# as the source's suite.
RELEASE = {k: v.strip('"') for k, v in os_release().items()}
DEB_VERSION = "%s+deb%s" % (VERSION, RELEASE["VERSION_ID"])


def run(*args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)
    if r.returncode != 0:
        raise AssertionError("%s: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ulvo-deb-")
        cls.addClassCleanup(driver.remove, cls.work)
        run("cpack", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"), "-B", cls.work)
        arch = run("dpkg", "--print-architecture").strip()
        cls.deb = os.path.join(cls.work, "ulvo-desk_%s_%s.deb" % (DEB_VERSION, arch))
        cls.root = os.path.join(cls.work, "raíz")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    def test_files_and_modes(self):
        listed = {}
        for line in run("dpkg-deb", "-c", self.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if mode.startswith("l"):
                path = path.partition(" -> ")[0]
            listed[path[2:].rstrip("/")] = (mode, owner)
        icons = {os.path.join("usr/share/icons", p) for p in tree(os.path.join(BUNDLE, "Contents", "Resources", "icons"))}
        want = {"opt", "opt/ulvo-desk", APP, "usr", "usr/bin", "usr/bin/ulvo-desk", "usr/share",
                "usr/share/applications", "usr/share/applications/%s.desktop" % BUNDLE_ID, "usr/share/metainfo",
                "usr/share/metainfo/%s.metainfo.xml" % BUNDLE_ID, "usr/share/icons", "usr/share/man",
                "usr/share/man/man1", "usr/share/man/man1/ulvo-desk.1.gz", "usr/share/doc", "usr/share/doc/ulvo-desk",
                "usr/share/doc/ulvo-desk/copyright", "usr/share/doc/ulvo-desk/changelog.gz", "usr/share/lintian",
                "usr/share/lintian/overrides", "usr/share/lintian/overrides/ulvo-desk", MARK,
                "etc", "etc/apt", "etc/apt/sources.list.d", SOURCE, "usr/share/keyrings", KEYRING}
        want |= {os.path.join(APP, p) for p in tree(BUNDLE)} | icons
        self.assertEqual(set(listed), want)
        executables = {APP + "/Contents/MacOS/ulvo-desk", APP + "/Contents/MacOS/ulvo-desk-swap",
                       APP + "/Contents/MacOS/webext/ulvo-desk-webext.so"}
        for path, (mode, owner) in listed.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                kind = mode[0]
                self.assertEqual(mode, {"d": "drwxr-xr-x", "l": "lrwxrwxrwx"}.get(kind) or
                                 ("-rwxr-xr-x" if path in executables else "-rw-r--r--"))
        # The command leads to the bundle's executable, by the absolute path it has once installed.
        self.assertEqual(os.readlink(os.path.join(self.root, "usr/bin/ulvo-desk")),
                         "/" + APP + "/Contents/MacOS/ulvo-desk")
        # The bundle is the build's, byte for byte.
        for p in tree(BUNDLE):
            source = os.path.join(BUNDLE, p)
            if os.path.isfile(source):
                with open(source, "rb") as a, open(os.path.join(self.root, APP, p), "rb") as b:
                    self.assertTrue(a.read() == b.read(), p)

    def test_control(self):
        fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", self.deb), re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("ulvo-desk", DEB_VERSION, run("dpkg", "--print-architecture").strip()))
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        # Run-time programs and decoders, and what dpkg-shlibdeps found for the two ELF files, by
        # the names of Debian 12 and of 13 (libzip5, libplist-2.0-4, the 64-bit time "t64" ones).
        for wanted in ["xdg-utils", "gstreamer1.0-libav", "libc6", r"libgtk-3-0(t64)?", "libwebkit2gtk-4.1-0",
                       "libayatana-appindicator3-1", r"libcurl4(t64)?", r"libzip[45]", r"libplist(3|-2\.0-4)"]:
            with self.subTest(wanted=wanted):
                self.assertTrue([d for d in depends if re.fullmatch(wanted, d)], fields["Depends"])
        self.assertTrue(fields["Description"].startswith("Consola del técnico de Tarsi Remote Support"))
        # A real package before each virtual one, so that apt picks a known client.
        self.assertEqual(fields["Recommends"], "openssh-client, xterm | x-terminal-emulator, remmina | krdc")
        self.assertRegex(fields["Homepage"], r"^https://")

    def test_lintian(self):
        # Every tag fails the test but the two the package overrides, with their reasons: the bundle
        # lies in /opt, and the package carries the apt source of its maker's repository.
        r = subprocess.run(["lintian", "--info", "--pedantic", "--show-overrides", "--tag-display-limit", "0",
                            self.deb], capture_output=True, text=True, timeout=300)
        tags = [line for line in r.stdout.splitlines() if line and not line.startswith("N:")]
        self.assertEqual([t for t in tags if not t.startswith("O:")], [], r.stderr)
        # Overridden, it is still shown: lintian ran and read the override (its status is 2 then).
        self.assertEqual({t.split()[2] for t in tags}, {"dir-or-file-in-opt", "package-installs-apt-sources"}, r.stderr)

    def test_mark_source_and_keyring(self):
        # The bundle of the package names itself; the build's bundle has no mark.
        self.assertEqual(driver.read_text(os.path.join(self.root, MARK)), "/" + APP + "\n")
        self.assertFalse(os.path.exists(os.path.join(BUNDLE, "Contents", "Resources", "installed-by-package")))
        control = os.path.join(self.work, "control")
        run("dpkg-deb", "-e", self.deb, control)
        self.assertEqual(driver.read_text(os.path.join(control, "conffiles")), "/" + SOURCE + "\n")
        # One deb822 stanza, as apt reads it: the repository on the console's origin.
        fields = {}
        for line in driver.read_text(os.path.join(self.root, SOURCE)).splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        self.assertEqual(fields, {
            "Types": "deb", "URIs": "http://127.0.0.1:%s/descargas/apt" % os.environ["ULVO_CONSOLE_PORT"],
            "Suites": RELEASE["VERSION_CODENAME"], "Components": "main", "Architectures": run("dpkg", "--print-architecture").strip(),
            "Signed-By": "/" + KEYRING})
        # The keyring holds the demo repository's public key: it proves what that key signs.
        gnupg = os.path.join(self.work, "gnupg")
        os.makedirs(gnupg, mode=0o700)
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", gnupg, "--kill", "all"], capture_output=True)
        gpg = ["gpg", "--homedir", gnupg, "--batch", "--quiet"]
        run(*gpg, "--import", DEMO_APT_KEY)
        signed = os.path.join(self.work, "Release.gpg")
        run(*gpg, "--detach-sign", "-o", signed, os.path.join(self.root, SOURCE))
        run("gpgv", "--keyring", os.path.join(self.root, KEYRING), signed, os.path.join(self.root, SOURCE))

    def test_desktop_entry_and_metainfo_validate(self):
        entry_path = os.path.join(self.root, "usr/share/applications", BUNDLE_ID + ".desktop")
        validate_desktop_entry(self, entry_path)
        entry = desktop_entry(entry_path)
        self.assertEqual(exec_argv(entry["Exec"]), ["ulvo-desk"])
        self.assertEqual((entry["Icon"], entry["StartupWMClass"]), (BUNDLE_ID, BUNDLE_ID))
        metainfo = os.path.join(self.root, "usr/share/metainfo", BUNDLE_ID + ".metainfo.xml")
        r = subprocess.run(["appstreamcli", "validate", "--no-net", "--strict", metainfo],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(metainfo) as f:
            text = f.read()
        self.assertIn("<id>%s</id>" % BUNDLE_ID, text)
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % BUNDLE_ID, text)
        self.assertRegex(text, r'<release version="%s" date="\d{4}-\d\d-\d\d"/>' % re.escape(VERSION))
        self.assertIn("Grupo Tarsi", text)

    def test_runs_from_the_package_tree(self):
        port = int(os.environ["ULVO_CONSOLE_PORT"])
        # The console's port is built into the application: one user of it at a time.
        self.addCleanup(driver.take_lock(driver.E2E_LOCK).close)
        server = driver.Server(port, version=VERSION)
        self.addCleanup(server.stop)
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        app = driver.App(os.path.join(self.root, APP, "Contents", "MacOS", "ulvo-desk"), home)
        self.addCleanup(app.stop)
        # The console finds the bridge: the web process extension came from the package's tree.
        loaded = server.wait("cargada", pagina="tecnico", timeout=30)
        self.assertTrue(loaded["host"], "the console found no window.chrome.webview")
        self.assertEqual(app.log_path, os.path.join(home, ".local", "state", "ULVO Desk", "ulvo-desk.log"))
        self.assertIn('msg="ULVO Desk" version=%s' % VERSION, app.wait_log("msg="))
        self.assertTrue(os.path.exists(os.path.join(home, ".local", "share", "ULVO Desk", "ulvo-desk.lock")))


if __name__ == "__main__":
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    unittest.main(verbosity=2)
