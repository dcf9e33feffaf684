#!/usr/bin/python3
"""ULVO Desk through apt, for real: scripts/release makes 0.11.6 and 0.12.0 with the demo's second
team key and its certificate (as e2e.release does) into one folder, the demo console serves it on
loopback as a console's server does (the apt repository at /descargas/apt), and apt installs 0.11.6
from that repository through the package's own source and upgrades it to 0.12.0, with dpkg -V
clean before and after. A repository changed after it was signed is refused by apt-get update.
The packaged 0.11.6, offered 0.12.0 by the console, leaves /opt as it is and points to the package
manager; once apt has upgraded it under the running application, it offers the restart, and «Sí»
brings 0.12.0 up. Deleting the source survives a reinstall; purge removes the source and the
keyring. Last, a new machine's first install: the commands of README.md's «Installing», read from
README.md itself and run as they stand there, against the repository the console serves; a key
whose fingerprint is not the one scripts/release printed is never installed.

The test installs a package into this machine, so it runs only as root where
ULVO_DISPOSABLE_MACHINE=1 says the machine's packages may be changed (.ci/run sets it), and only
where ulvo-desk is not installed already. Without ULVO_DISPOSABLE_MACHINE=1 it says why and ends
with status 77 (CTest's skip); on a disposable machine a test that cannot run fails instead
(status 1), so that CI never passes without it. Whatever happens, it ends by purging the package
and removing its source, keyring and lists. It takes /tmp/ulvo-apt.lock, before it looks for an
installed package, and /tmp/ulvo-e2e.lock (the demo console's port), unless a process above it
holds them.

    ULVO_DISPOSABLE_MACHINE=1 ULVO_CONSOLE_URL=http://127.0.0.1:8471/tecnico ULVO_CONSOLE_PORT=8471 \\
        ULVO_APT_WORK=build/e2e/tests/package/apt tests/package/apt_test.py
"""

import glob
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "demo", "console"))
import driver  # noqa: E402

PORT = int(os.environ.get("ULVO_CONSOLE_PORT", "8471"))
CONSOLE_URL = os.environ.get("ULVO_CONSOLE_URL", "http://127.0.0.1:%d/tecnico" % PORT)
WORK = os.path.realpath(os.environ.get("ULVO_APT_WORK", os.path.join(ROOT, "build", "e2e", "tests", "package", "apt")))
# As e2e.release makes its 0.12.0, so that both share the build.
TEAM_KEY = os.path.join(ROOT, "demo", "demo-team-key-2.pem")
CERTIFICATE = os.path.join(ROOT, "demo", "demo-team-key-2.cert")
SOURCE = "/etc/apt/sources.list.d/ulvo-desk.sources"
APT_LOCK = "/tmp/ulvo-apt.lock"
KEYRING = "/usr/share/keyrings/ulvo-desk-archive-keyring.pgp"
OPT = "/opt/ulvo-desk"
# What apt-get update keeps of the repository, named after its URL.
LISTS = "/var/lib/apt/lists/127.0.0.1:%d_descargas_*" % PORT
EXE = OPT + "/ULVO Desk.app/Contents/MacOS/ulvo-desk"
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C")
with open("/etc/os-release") as f:
    OS = {k: v.strip('"') for k, v in (line.rstrip("\n").split("=", 1) for line in f if "=" in line)}
# The packages are built for this system's Debian release, and its repository suite is named so.
CODENAME, DEB = OS["VERSION_CODENAME"], "+deb" + OS["VERSION_ID"]
APT = ["-q", "-o", "Dpkg::Use-Pty=0", "-o", "DPkg::Lock::Timeout=300"]
# apt-get update of our source alone: the machine's other sources and their lists stay as they
# are, and no package cache is written.
NO_CACHE = ["-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", "-o", "APT::Get::List-Cleanup=0"]


def run(*args, check=True, timeout=600):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=ENV)
    if check and r.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def installed_version():
    r = run("dpkg-query", "-W", "-f=${Status} ${Version}", "ulvo-desk", check=False)
    return r.stdout.split()[-1] if r.stdout.startswith("install ok installed") else None


def why_not():
    """Why the test cannot run here, or None."""
    if os.environ.get("ULVO_DISPOSABLE_MACHINE") != "1":
        return "set ULVO_DISPOSABLE_MACHINE=1 on a machine whose packages a test may change (.ci/run does)"
    if os.geteuid() != 0:
        return "runs only as root: it installs a package into the machine"
    if installed_version() or os.path.exists(SOURCE) or os.path.exists(KEYRING):
        return "ulvo-desk (or its source) is installed here, and the test would remove it: apt purge ulvo-desk"
    return None


def readme_first_install():
    """The first-install commands of README.md, as they stand there."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^<!-- first install: begin -->\n```sh\n(.*?)^```\n<!-- first install: end -->$", text,
                      re.M | re.S)
    if not found:
        raise AssertionError("README.md has no first-install commands between their markers")
    return found.group(1)


def deb_file(deb, path):
    """The bytes of one file of a Debian package's tree."""
    tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as t:
        return t.extractfile("." + path).read()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def clean_up_machine():
    """The package, its source, keyring and lists gone, whatever the test got to."""
    driver.end_processes(driver.processes_of(OPT))
    if installed_version() or run("dpkg-query", "-W", "ulvo-desk", check=False).returncode == 0:
        run("dpkg", "--purge", "ulvo-desk", check=False)
    for path in [SOURCE, SOURCE + ".dpkg-dist", KEYRING] + glob.glob(LISTS):
        if os.path.exists(path):
            os.remove(path)


class Apt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.locks = [driver.take_lock(APT_LOCK), driver.take_lock(driver.E2E_LOCK)]
        cls.addClassCleanup(lambda: [lock.close() for lock in cls.locks])
        cls.addClassCleanup(clean_up_machine)
        driver.remove(WORK)
        os.makedirs(WORK)
        # apt's downloads run as the user _apt, which must reach the folders of the test.
        os.chmod(WORK, 0o755)
        cls.folder = os.path.join(WORK, "publish")
        for version in ("0.11.6", "0.12.0"):
            made = run(os.path.join(ROOT, "scripts", "release"), "package", "--version", version, "--key", TEAM_KEY,
                       "--certificate", CERTIFICATE, "--out", cls.folder, "--debian", CODENAME,
                       "-DULVO_CONSOLE_URL=" + CONSOLE_URL, timeout=1800)
        # The fingerprint the release tool printed, which an administrator copies.
        cls.fingerprint = re.search(r"^repository key: .* fingerprint ([0-9A-F]{40})$", made.stdout, re.M).group(1)
        cls.deb = {v: os.path.join(cls.folder, "ulvo-desk_%s%s_%s.deb" % (v, DEB, ARCH)) for v in ("0.11.6", "0.12.0")}
        cls.out = os.environ.get("ULVO_E2E_OUT") or WORK
        os.makedirs(cls.out, exist_ok=True)
        server_log = open(os.path.join(WORK, "console.log"), "wb")
        cls.addClassCleanup(server_log.close)
        cls.server = driver.Server(PORT, log=server_log, package=cls.folder)
        cls.addClassCleanup(cls.server.stop)
        cls.env = dict(os.environ)
        wm = driver.ensure_window_manager(cls.env)
        if wm:
            cls.addClassCleanup(lambda: (wm.terminate(), wm.wait()))
        cls.home = os.path.join(WORK, "home")
        os.makedirs(cls.home)

    def update(self, source=SOURCE, lists=None):
        """apt-get update of one source only."""
        empty = os.path.join(WORK, "no-sources")
        os.makedirs(empty, exist_ok=True)
        args = ["apt-get", *APT, *NO_CACHE, "-o", "Dir::Etc::SourceList=" + source, "-o", "Dir::Etc::SourceParts=" + empty]
        if lists:
            args += ["-o", "Dir::State::Lists=" + lists]
        return run(*args, "update", check=False)

    def assert_verified(self):
        r = run("dpkg", "-V", "ulvo-desk", check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), "dpkg -V ulvo-desk")

    def key(self, window, keys):
        driver.press(window, keys, self.env)

    # ---- the steps, in order ----

    def test_01_install_from_the_repository_through_its_own_source(self):
        # The package's own source and keyring, put where the package puts them.
        write(SOURCE, deb_file(self.deb["0.11.6"], SOURCE))
        write(KEYRING, deb_file(self.deb["0.11.6"], KEYRING))
        r = self.update()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("W:", r.stdout + r.stderr)
        self.assertTrue(glob.glob(LISTS), "apt keeps the repository's lists where the clean-up does not look")
        run("apt-get", *APT, "install", "-y", "--no-install-recommends", "ulvo-desk=0.11.6" + DEB)
        self.assertEqual(installed_version(), "0.11.6" + DEB)
        self.assert_verified()
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "ulvo-desk").stdout
        self.assertIn(SOURCE, conffiles)
        self.assertFalse(glob.glob("/etc/apt/trusted.gpg.d/*ulvo*"), "a key in trusted.gpg.d")

    def test_02_a_repository_changed_after_signing_is_refused(self):
        apt = os.path.join(self.folder, "apt")
        packages = "dists/%s/main/binary-%s/Packages" % (CODENAME, ARCH)

        def packages_changed(copy):
            with open(os.path.join(copy, packages), "a") as f:
                f.write("\nPackage: ulvo-desk\nVersion: 9.9.9\nArchitecture: %s\nFilename: pool/x.deb\n" % ARCH)
            with open(os.path.join(copy, packages), "rb") as f, gzip.open(os.path.join(copy, packages + ".gz"), "wb") as z:
                z.write(f.read())

        def release_changed(copy):
            path = os.path.join(copy, "dists", CODENAME, "InRelease")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("Suite: " + CODENAME, "Suite: %s\nValid-Until: Thu, 01 Jan 2099 00:00:00 UTC" % CODENAME))

        def signed_by_another_key(copy):
            gnupg = tempfile.mkdtemp(prefix="ulvo-other-key-")
            self.addCleanup(driver.remove, gnupg)
            self.addCleanup(subprocess.run, ["gpgconf", "--homedir", gnupg, "--kill", "all"], capture_output=True)
            gpg = ["gpg", "--homedir", gnupg, "--batch", "--quiet", "--passphrase", ""]
            run(*gpg, "--quick-generate-key", "Another key", "ed25519", "sign", "never")
            release = os.path.join(copy, "dists", CODENAME, "Release")
            for name in ("InRelease", "Release.gpg"):
                os.remove(os.path.join(copy, "dists", CODENAME, name))
            run(*gpg, "--clearsign", "-o", os.path.join(copy, "dists", CODENAME, "InRelease"), release)

        cases = [
            # what changed, how, what apt says
            ("the Packages file", packages_changed, r"Hash Sum mismatch|unexpected size"),
            ("the signed InRelease", release_changed, r"signatures were invalid|BADSIG|NOSPLIT|not signed"),
            ("the signing key", signed_by_another_key, r"NO_PUBKEY|not signed|signatures couldn't be verified"),
        ]
        for n, (what, change, said) in enumerate(cases):
            with self.subTest(what=what):
                name = "apt-changed-%d" % n
                copy = os.path.join(self.folder, name)
                shutil.copytree(apt, copy)
                self.addCleanup(driver.remove, copy)
                change(copy)
                source = os.path.join(WORK, name + ".sources")
                with open(SOURCE) as f:
                    text = f.read().replace("/descargas/apt", "/descargas/" + name)
                write(source, text.encode())
                lists = os.path.join(WORK, name + "-lists")
                os.makedirs(os.path.join(lists, "partial"))
                os.chmod(lists, 0o755)
                r = self.update(source, lists)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout + r.stderr, said)
                self.assertFalse([f for f in os.listdir(lists) if f.endswith("_Packages")],
                                 "apt kept the index of a repository it refused")

    def test_03_the_packaged_application_points_to_the_package_manager(self):
        mark = self.server.mark()
        type(self).app = driver.App(EXE, self.home, self.env)
        self.addClassCleanup(self.app.stop)
        line = self.app.wait_log('msg="actualización con el gestor de paquetes"', timeout=60)
        self.assertTrue(line.endswith(" version=0.12.0"), line)
        self.assertIn("instalada=0.11.6 publicada=0.12.0", self.app.wait_log("versión nueva de ULVO Desk"))
        notice = driver.wait_dialog(self.env)[0]
        driver.screenshot(os.path.join(self.out, "package-notice.png"), notice, self.env)
        self.key(notice, "Return")
        driver.wait_dialog(self.env, gone=True)
        self.assertIsNone(self.app.proc.poll(), "ULVO Desk quit")
        self.assertFalse([e for e in self.server.history[mark:] if e.get("ev") == "descarga"], "a download")
        self.assertEqual(os.listdir(OPT), ["ULVO Desk.app"])
        self.assert_verified()

    def test_04_apt_upgrades_and_the_running_application_restarts_into_it(self):
        r = self.update()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        run("apt-get", *APT, "install", "-y", "--no-install-recommends", "--only-upgrade", "ulvo-desk")
        self.assertEqual(installed_version(), "0.12.0" + DEB)
        self.assert_verified()
        self.assertIn("anterior=0.11.6 instalada=0.12.0", self.app.wait_log('msg="paquete actualizado"', timeout=60))
        # «No»: the old version goes on, a viewer opened now works with the files apt replaced.
        self.key(driver.wait_dialog(self.env)[0], "Escape")
        self.app.wait_log('msg="reinicio aplazado" version=0.12.0')
        driver.wait_dialog(self.env, gone=True)
        mark = self.server.mark()
        self.server.order("tecnico", "abrir", sesion="demo-1")
        loaded = self.server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=30)
        self.assertTrue(loaded["host"], "the viewer found no window.chrome.webview")
        self.assertIsNone(self.app.proc.poll(), "ULVO Desk quit")
        # Asked again, «Sí»: the sessions end, the old version quits and 0.12.0 starts by itself.
        mark = self.server.mark()
        self.server.order("tecnico", "buscar-actualizaciones")
        question = driver.wait_dialog(self.env)[0]
        driver.screenshot(os.path.join(self.out, "package-restart.png"), question, self.env)
        self.key(question, "Return")
        self.assertEqual(self.app.proc.wait(60), 0)
        self.server.wait("version", since=mark, timeout=60, version="0.12.0")
        self.assertTrue(driver.processes_of(OPT), "no ULVO Desk runs from /opt")
        self.assert_verified()
        self.assertEqual(os.listdir(OPT), ["ULVO Desk.app"])

    def test_05_a_deleted_source_stays_deleted_and_purge_removes_both(self):
        driver.end_processes(driver.processes_of(OPT))
        os.remove(SOURCE)
        run("dpkg", "-i", self.deb["0.11.6"])
        self.assertEqual(installed_version(), "0.11.6" + DEB)
        self.assertFalse(os.path.exists(SOURCE), "the source the administrator deleted came back")
        self.assertTrue(os.path.exists(KEYRING))
        # Put back as dpkg puts back a missing conffile, then purged.
        run("dpkg", "-i", "--force-confmiss", self.deb["0.12.0"])
        self.assertTrue(os.path.exists(SOURCE))
        run("dpkg", "--purge", "ulvo-desk")
        self.assertIsNone(installed_version())
        self.assertEqual([p for p in (SOURCE, KEYRING, OPT) if os.path.exists(p)], [])

    def test_06_the_source_of_an_earlier_package_moves_to_the_codename(self):
        # An earlier package: 0.11.6 as the release tool made it before, its source naming the
        # suite "stable". Such an install updates through dists/stable, which the repository keeps
        # for it; the upgrade's source names the codename, as dpkg's conffile rules decide: an
        # unchanged file is replaced, a file the administrator edited is kept (--force-confold,
        # as configuration management and unattended upgrades keep it) with the new one beside it.
        earlier = os.path.join(WORK, "ulvo-desk_0.11.6_%s.deb" % ARCH)
        tree = os.path.join(WORK, "earlier")
        run("dpkg-deb", "-R", self.deb["0.11.6"], tree)
        for path, old, new in [("DEBIAN/control", "Version: 0.11.6" + DEB, "Version: 0.11.6"),
                               (SOURCE[1:], "Suites: " + CODENAME, "Suites: stable")]:
            with open(os.path.join(tree, path)) as f:
                text = f.read()
            self.assertIn(old, text)
            with open(os.path.join(tree, path), "w") as f:
                f.write(text.replace(old, new))
        run("dpkg-deb", "--root-owner-group", "-b", tree, earlier)
        moved = deb_file(self.deb["0.12.0"], SOURCE).decode()
        edit = "# Editado por el administrador.\n"
        cases = [
            # the administrator's edit, dpkg's options, the source after the upgrade, beside it
            ("", [], moved, None),
            (edit, ["-o", "Dpkg::Options::=--force-confold"], edit + moved.replace("Suites: " + CODENAME, "Suites: stable"),
             moved),
        ]
        for edited, options, after, beside in cases:
            with self.subTest(edited=bool(edited)):
                clean_up_machine()
                run("dpkg", "-i", earlier)
                self.assertEqual(installed_version(), "0.11.6")
                with open(SOURCE) as f:
                    text = f.read()
                with open(SOURCE, "w") as f:
                    f.write(edited + text)
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                run("apt-get", *APT, *options, "install", "-y", "--no-install-recommends", "--only-upgrade", "ulvo-desk")
                self.assertEqual(installed_version(), "0.12.0" + DEB)
                with open(SOURCE) as f:
                    self.assertEqual(f.read(), after)
                dist = SOURCE + ".dpkg-dist"
                self.assertEqual(driver.read_text(dist) if os.path.exists(dist) else None, beside)
                # Either source updates: the codename's suite, or the earlier one's.
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("W:", r.stdout + r.stderr)
        clean_up_machine()

    def first_install(self, fingerprint):
        """Runs the README's commands with the demo console's origin and the fingerprint filled in,
        as root (sudo runs them as they are), with apt confined to the repository's source."""
        commands = readme_first_install()
        commands, n = re.subn(r"^console=\S+ fingerprint=\S+$",
                              "console=http://127.0.0.1:%d fingerprint=%s" % (PORT, fingerprint), commands, flags=re.M)
        self.assertEqual(n, 1, "the README's commands set no console and fingerprint:\n" + commands)
        # apt update reads this source alone, keeps the machine's other lists and writes no cache;
        # apt install takes no recommended package, which would change the machine further.
        parts = os.path.join(WORK, "first-install-sources")
        os.makedirs(parts, exist_ok=True)
        if not os.path.lexists(os.path.join(parts, "ulvo-desk.sources")):
            os.symlink(SOURCE, os.path.join(parts, "ulvo-desk.sources"))
        config = os.path.join(WORK, "first-install-apt.conf")
        write(config, ('Dir::Etc::SourceList "/dev/null"; Dir::Etc::SourceParts "%s"; Dir::Cache::pkgcache ""; '
                       'Dir::Cache::srcpkgcache ""; APT::Get::List-Cleanup "0"; APT::Install-Recommends "0"; '
                       'DPkg::Lock::Timeout "300"; Dpkg::Use-Pty "0";\n' % parts).encode())
        script = "sudo() { \"$@\"; }\nset -e\n" + commands
        # gpg's own folder, of this test alone.
        gnupg = os.path.join(WORK, "first-install-gnupg")
        os.makedirs(gnupg, mode=0o700, exist_ok=True)
        # No terminal: a question of dpkg's (a conffile that differs from the package's) fails.
        return subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=900,
                              stdin=subprocess.DEVNULL, env=dict(ENV, APT_CONFIG=config, GNUPGHOME=gnupg))

    def test_07_a_new_machine_installs_by_the_readme_commands(self):
        clean_up_machine()
        self.assertIsNone(installed_version())
        # A key that is not the one of that fingerprint is never installed, and apt installs nothing.
        other = self.fingerprint[:-1] + ("0" if self.fingerprint[-1] != "0" else "1")
        r = self.first_install(other)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(KEYRING), "a keyring of another fingerprint was installed")
        self.assertIsNone(installed_version())
        clean_up_machine()

        r = self.first_install(self.fingerprint)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(installed_version(), "0.12.0" + DEB)
        self.assert_verified()
        # The package took over the source the commands wrote: nothing beside it, and the same bytes.
        self.assertEqual(sorted(f for f in os.listdir(os.path.dirname(SOURCE)) if f.startswith("ulvo-desk")),
                         ["ulvo-desk.sources"])
        with open(SOURCE, "rb") as f:
            self.assertEqual(f.read(), deb_file(self.deb["0.12.0"], SOURCE))
        with open(KEYRING, "rb") as f:
            self.assertEqual(f.read(), deb_file(self.deb["0.12.0"], KEYRING))
        run("dpkg", "--purge", "ulvo-desk")


if __name__ == "__main__":
    # Another run's package (of another checkout, say) is no reason not to run: that run holds the
    # lock until it has purged it. Only root may take the lock, and only a run that installs.
    if os.environ.get("ULVO_DISPOSABLE_MACHINE") == "1" and os.geteuid() == 0:
        apt_lock = driver.take_lock(APT_LOCK)
    driver.end_unless_it_can_run("apt test", why_not())
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    unittest.main(failfast=True, verbosity=2)
