#!/usr/bin/python3
"""The Debian 13 package, installed for real into a Debian 13 system: scripts/release builds the
release's trixie package in its trixie chroot (scripts/chroot), the demo console serves the release
folder on loopback as a console's server does, apt in the chroot installs ulvo-desk from the
repository's trixie suite through the package's own source (apt names it by the repository's
Origin, Label and codename), and the installed command starts against the demo console under Xvfb
in the chroot: the console finds the bridge and the log names the version. Debian 13's lintian
and appstreamcli take the package, and a run of the chroot killed outright leaves no mount behind.

The chroot needs root, debootstrap and Debian's archive. Without them the test says why and ends
with status 77 (CTest's skip), but where ULVO_DISPOSABLE_MACHINE=1 (CI) it fails instead. It
purges the package from the chroot whatever happens, and takes /tmp/ulvo-e2e.lock (the demo
console's port) unless a process above it holds it.

    ULVO_CONSOLE_URL=http://127.0.0.1:8471/tecnico ULVO_CONSOLE_PORT=8471 \\
        ULVO_DEBIAN13_WORK=build/e2e/tests/package/debian13 tests/package/debian13_test.py
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "demo", "console"))
import driver  # noqa: E402
from apt_test import APT, ARCH, CERTIFICATE, KEYRING, LISTS, NO_CACHE, SOURCE, TEAM_KEY, deb_file  # noqa: E402

CODENAME = "trixie"
PORT = int(os.environ.get("ULVO_CONSOLE_PORT", "8471"))
CONSOLE_URL = os.environ.get("ULVO_CONSOLE_URL", "http://127.0.0.1:%d/tecnico" % PORT)
WORK = os.path.realpath(os.environ.get("ULVO_DEBIAN13_WORK",
                                       os.path.join(ROOT, "build", "e2e", "tests", "package", "debian13")))
CHROOT = [os.path.join(ROOT, "scripts", "chroot"), CODENAME, "--tests", "--"]


def run(*args, check=True, timeout=1800):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def in_chroot(script, check=True):
    """A shell script run as root in the chroot."""
    return run(*CHROOT, "bash", "-euc", script, check=check)


def why_not():
    if os.geteuid() != 0:
        return "runs only as root: the %s chroot needs it" % CODENAME
    if not shutil.which("debootstrap"):
        return "debootstrap is missing (scripts/install-deps --tests)"
    r = run(*CHROOT, "true", check=False)
    if r.returncode != 0:
        return "no %s chroot: %s" % (CODENAME, (r.stderr.strip().splitlines() or ["?"])[-1])
    return None


def stop_all(app):
    """The application ended with every process below it, its Xvfb among them, so that the display
    number is free again once the test is over."""
    below = driver.descendants(app.proc.pid)
    app.stop()
    driver.end_processes(below)


class Debian13(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = driver.take_lock(driver.E2E_LOCK)
        cls.addClassCleanup(cls.lock.close)
        driver.remove(WORK)
        os.makedirs(WORK)
        cls.folder = os.path.join(WORK, "publish")
        run(os.path.join(ROOT, "scripts", "release"), "package", "--version", "0.12.0", "--key", TEAM_KEY,
            "--certificate", CERTIFICATE, "--out", cls.folder, "--debian", CODENAME,
            "-DULVO_CONSOLE_URL=" + CONSOLE_URL)
        cls.deb = os.path.join(cls.folder, "ulvo-desk_0.12.0+deb13_%s.deb" % ARCH)
        # What the chroot reads: it sees the machine's /tmp (and a build/ of its own).
        cls.shared = tempfile.mkdtemp(prefix="ulvo-debian13-", dir="/tmp")
        cls.addClassCleanup(driver.remove, cls.shared)
        os.chmod(cls.shared, 0o755)
        cls.addClassCleanup(in_chroot, "dpkg --purge ulvo-desk >/dev/null 2>&1 || true; rm -f %s %s.dpkg-dist %s %s"
                            % (SOURCE, SOURCE, KEYRING, LISTS), check=False)
        server_log = open(os.path.join(WORK, "console.log"), "wb")
        cls.addClassCleanup(server_log.close)
        cls.server = driver.Server(PORT, log=server_log, package=cls.folder)
        cls.addClassCleanup(cls.server.stop)

    def test_installs_from_the_repository_and_starts_against_the_console(self):
        # The package's own source and keyring, put where the package puts them, and apt of that
        # source alone; the dependencies come from the chroot's Debian 13 archive.
        for path in (SOURCE, KEYRING):
            staged = os.path.join(self.shared, os.path.basename(path))
            with open(staged, "wb") as f:
                f.write(deb_file(self.deb, path))
            in_chroot("install -D -m 0644 %s %s" % (staged, path))
        self.assertIn("Suites: " + CODENAME, driver.read_text(os.path.join(self.shared, os.path.basename(SOURCE))))
        os.makedirs(os.path.join(self.shared, "no-sources"))
        apt = " ".join(APT + NO_CACHE)
        ours = "-o Dir::Etc::SourceList=%s -o Dir::Etc::SourceParts=%s/no-sources" % (SOURCE, self.shared)
        r = in_chroot("apt-get %s %s update" % (apt, ours))
        self.assertNotIn("W:", r.stdout + r.stderr)
        # What pins and unattended-upgrades' origin patterns name the repository by.
        r = in_chroot("apt-cache %s policy" % ours)
        self.assertIn("release v=13,o=Grupo Tarsi,a=%s,n=%s,l=ULVO Desk,c=main" % (CODENAME, CODENAME), r.stdout)
        in_chroot("DEBIAN_FRONTEND=noninteractive apt-get %s install -y --no-install-recommends ulvo-desk" % " ".join(APT))
        r = in_chroot("dpkg-query -W -f '${Version}' ulvo-desk; dpkg -V ulvo-desk")
        self.assertEqual(r.stdout, "0.12.0+deb13")
        # The installed command, under a display of its own in the chroot, against the console.
        home = os.path.join(self.shared, "home")
        os.makedirs(home)
        app = driver.App(CHROOT[0], home, args=[*CHROOT[1:], "env", "HOME=" + home, "xvfb-run", "-a", "-s",
                                                "-screen 0 1280x800x24", "ulvo-desk"])
        self.addCleanup(stop_all, app)
        loaded = self.server.wait("cargada", pagina="tecnico", timeout=90)
        self.assertTrue(loaded["host"], "the console found no window.chrome.webview")
        self.assertEqual(app.log_path, os.path.join(home, ".local", "state", "ULVO Desk", "ulvo-desk.log"))
        self.assertIn('msg="ULVO Desk" version=0.12.0', app.wait_log("msg="))
        self.assertIsNone(app.proc.poll(), "ULVO Desk quit")

    def test_lintian_and_appstream_of_debian13_take_the_package(self):
        # Debian 13's own checks of the package built for it: lintian finds nothing the package
        # does not override, and AppStream 1.0 takes its metainfo.
        deb = os.path.join(self.shared, os.path.basename(self.deb))
        shutil.copy(self.deb, deb)
        r = in_chroot("lintian --pedantic --tag-display-limit 0 %s || true" % deb)
        self.assertEqual([line for line in r.stdout.splitlines() if not line.startswith("N:")], [], r.stderr)
        tree = os.path.join(self.shared, "tree")
        in_chroot("dpkg-deb -x %s %s && appstreamcli validate --no-net --strict %s/usr/share/metainfo/*.xml"
                  % (deb, tree, tree))

    def test_a_killed_run_leaves_no_mount_behind(self):
        # The run's mounts live in its own namespace: killed outright, nothing is left mounted and
        # the next run goes.
        root = os.path.join(os.environ.get("ULVO_CHROOT_DIR", "/var/cache/ulvo-desk/chroot"), CODENAME)
        shell = subprocess.Popen([*CHROOT, "bash", "-c", "wc -l < /proc/mounts; exec sleep 600"],
                                 stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(shell.stdout.close)
        self.addCleanup(shell.wait)
        self.addCleanup(lambda: shell.poll() is not None or os.killpg(shell.pid, signal.SIGKILL))
        # proc, sys, dev and what is under it, tmp, the package cache, the checkout and its build
        self.assertGreaterEqual(int(shell.stdout.readline()), 7, "the run's mounts")
        with open("/proc/mounts") as f:
            self.assertFalse([m for m in f if root in m], "the run's mounts are seen outside it")
        os.killpg(shell.pid, signal.SIGKILL)
        shell.wait()
        with open("/proc/mounts") as f:
            self.assertFalse([m for m in f if root in m], "a mount is left behind")
        self.assertEqual(in_chroot("echo again").stdout, "again\n")


if __name__ == "__main__":
    driver.end_unless_it_can_run("Debian 13 test", why_not())
    unittest.main(failfast=True, verbosity=2)
