#!/usr/bin/python3
"""scripts/release's keys, in a temporary folder: new-key makes the team key and the apt
repository key beside it, prints the build settings, and never replaces a key; package refuses
what would make a package apt cannot trust, or a url no plain web server serves as the zip it
writes, before it builds anything. The package and the repository themselves are checked by
e2e.release, static_test.py, deb_test.py and apt_test.py.

    tests/package/release_test.py
"""

import base64
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RELEASE = os.path.join(ROOT, "scripts", "release")


def release(*args):
    return subprocess.run([RELEASE, *args], capture_output=True, text=True, timeout=900)


class Keys(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ulvo-claves-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.team = os.path.join(self.dir, "equipo.pem")
        self.apt = os.path.join(self.dir, "equipo-apt.asc")

    def test_new_keys_and_their_settings(self):
        r = release("new-key", self.team)
        self.assertEqual(r.returncode, 0, r.stderr)
        settings = dict(line.split("=", 1) for line in r.stdout.splitlines())
        self.assertEqual(list(settings), ["ULVO_TEAM_ID", "ULVO_TEAM_KEY", "ULVO_APT_KEY"], r.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["equipo-apt.asc", "equipo.pem"])
        for path in (self.team, self.apt):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        # ULVO_APT_KEY is the public half of the key beside the team's: apt's gpgv, given it as a
        # keyring, proves what that key signs.
        keyring = os.path.join(self.dir, "keyring.pgp")
        with open(keyring, "wb") as f:
            f.write(base64.b64decode(settings["ULVO_APT_KEY"], validate=True))
        gnupg = os.path.join(self.dir, "gnupg")
        os.makedirs(gnupg, mode=0o700)
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", gnupg, "--kill", "all"], capture_output=True)
        gpg = ["gpg", "--homedir", gnupg, "--batch", "--quiet"]
        subprocess.run([*gpg, "--import", self.apt], check=True, capture_output=True)
        subprocess.run([*gpg, "--detach-sign", "-o", self.team + ".sig", self.team], check=True, capture_output=True)
        v = subprocess.run(["gpgv", "--keyring", keyring, self.team + ".sig", self.team], capture_output=True, text=True)
        self.assertEqual(v.returncode, 0, v.stderr)

    def test_an_existing_key_is_never_replaced(self):
        for present in ("equipo.pem", "equipo-apt.asc"):
            with self.subTest(present=present):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                with open(os.path.join(self.dir, present), "w") as f:
                    f.write("la clave de siempre\n")
                r = release("new-key", self.team)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("already exists: an existing key is never replaced", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(os.listdir(self.dir), [present])
                with open(os.path.join(self.dir, present)) as f:
                    self.assertEqual(f.read(), "la clave de siempre\n")

    def test_a_certificate_that_has_expired_is_never_issued(self):
        root = os.path.join(self.dir, "raiz.pem")
        self.assertEqual(release("root-key", root).returncode, 0)
        team_key = release("new-key", self.team).stdout.split("ULVO_TEAM_KEY=")[1].split()[0]
        cert = os.path.join(self.dir, "equipo.cert")
        args = ["certify", "--root", root, "--team-key", team_key, "--serial", "1", "--out", cert]
        r = release(*args, "--expires", "2020-01-01")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("the expiry 2020-01-01 is not in the future", r.stderr)
        self.assertFalse(os.path.exists(cert))
        r = release(*args, "--expires", "2099-01-01")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(cert))

    def test_a_package_apt_could_not_trust_is_refused_before_the_build(self):
        demo = os.path.join(ROOT, "demo", "demo-team-key.pem")
        out = os.path.join(self.dir, "publish")
        cases = [
            # the team key given, the further settings, what the tool says
            (self.team, [], "no repository key %s beside %s" % (self.apt, self.team)),
            (demo, ["--apt-key", self.apt], "no repository key %s\n" % self.apt),
            (demo, ["-DULVO_APT_KEY=mDMEZ3SFgBYJ"], "ULVO_APT_KEY is the repository key of --apt-key"),
            # A url whose file a plain web server would not find as the zip the tool names.
            (demo, ["--url", "/descargas/ULVO Desk.zip"], 'url "/descargas/ULVO Desk.zip" is not an absolute path'),
            (demo, ["--url", "/descargas/a%20b.zip"], 'url "/descargas/a%20b.zip" is not an absolute path'),
            (demo, ["--url", "/descargas/"], 'url "/descargas/" is not an absolute path'),
            (demo, ["--url", "/descargas/../x.zip"], 'url "/descargas/../x.zip" is not an absolute path'),
            (demo, ["--url", "/descargas/ulvo-desk-linux.json"], 'url "/descargas/ulvo-desk-linux.json" is not'),
            (demo, ["--debian", "bookworm,Trixie"], '--debian: "Trixie" is not a Debian codename'),
            (demo, ["--debian", ""], "--debian names no Debian release"),
            (demo, ["--origin", "Grupo\nTarsi"], "--origin and --label take a line of text"),
        ]
        with open(self.team, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n")
        for key, defs, said in cases:
            with self.subTest(said=said):
                r = release("package", "--version", "0.12.0", "--key", key, "--out", out, *defs)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(said, r.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
