#!/usr/bin/python3
"""The application bundle the build assembled, read back by readers of its own (Info.plist with
Python's plistlib, the icons by their PNG headers, the desktop entry with desktop-file-validate
and GLib), and its per-user install and removal by scripts/install in a temporary HOME.

    ULVO_BUNDLE="build/default/ULVO Desk.app" ULVO_BUNDLE_ID=com.tarsi.ulvodesk ULVO_VERSION=0.11.6 \
        tests/package/bundle_test.py
"""

import os
import plistlib
import shutil
import struct
import subprocess
import tempfile
import unittest

from gi.repository import GLib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUNDLE = os.environ["ULVO_BUNDLE"]
BUNDLE_ID = os.environ["ULVO_BUNDLE_ID"]
VERSION = os.environ["ULVO_VERSION"]


def validate_desktop_entry(test, path):
    r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    test.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), path)


def desktop_entry(path):
    """The keys of the entry's main group, as GLib reads them."""
    k = GLib.KeyFile()
    k.load_from_file(path, GLib.KeyFileFlags.NONE)
    return {key: k.get_string("Desktop Entry", key) for key in k.get_keys("Desktop Entry")[0]}


def exec_argv(value):
    """The command line of an Exec value: %% is a percent sign, the rest a shell-like line."""
    return GLib.shell_parse_argv(value.replace("%%", "%"))[1]


def tree(top):
    """Every file, folder and link below top, as paths relative to it."""
    out = set()
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(folder, name), top))
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Bundle(unittest.TestCase):
    def test_info_plist_names_the_build(self):
        with open(os.path.join(BUNDLE, "Contents", "Info.plist"), "rb") as f:
            info = plistlib.load(f, fmt=plistlib.FMT_XML)
        self.assertEqual(info, {
            "CFBundleInfoDictionaryVersion": "6.0",
            "CFBundlePackageType": "APPL",
            "CFBundleIdentifier": BUNDLE_ID,
            "CFBundleName": "ULVO Desk",
            "CFBundleExecutable": "ulvo-desk",
            "CFBundleVersion": VERSION,
            "CFBundleShortVersionString": VERSION,
        })

    def test_executable_extension_and_icons_in_place(self):
        contents = os.path.join(BUNDLE, "Contents")
        for program in ("MacOS/ulvo-desk", "MacOS/ulvo-desk-swap", "MacOS/webext/ulvo-desk-webext.so"):
            path = os.path.join(contents, program)
            self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), b"\x7fELF", path)
        hicolor = os.path.join(contents, "Resources", "icons", "hicolor")
        sizes = sorted(os.listdir(hicolor))
        self.assertIn("scalable", sizes)
        with open(os.path.join(hicolor, "scalable", "apps", BUNDLE_ID + ".svg"), "rb") as f:
            self.assertIn(b"<svg", f.read())
        sizes.remove("scalable")
        self.assertTrue({"16x16", "32x32", "48x48", "128x128", "256x256"} <= set(sizes), sizes)
        for size in sizes:
            with self.subTest(size=size):
                self.assertEqual(os.listdir(os.path.join(hicolor, size, "apps")), [BUNDLE_ID + ".png"])
                n = int(size.split("x")[0])
                self.assertEqual(png_size(os.path.join(hicolor, size, "apps", BUNDLE_ID + ".png")), (n, n))


class DesktopEntry(unittest.TestCase):
    def test_bundle_entry(self):
        path = os.path.join(BUNDLE, "Contents", "Resources", BUNDLE_ID + ".desktop")
        validate_desktop_entry(self, path)
        entry = desktop_entry(path)
        self.assertEqual(entry, {
            "Type": "Application",
            "Name": "ULVO Desk",
            "Comment": "Consola del técnico de Tarsi Remote Support",
            "Exec": "ulvo-desk",
            "Icon": BUNDLE_ID,
            "Terminal": "false",
            "Categories": "Network;RemoteAccess;",
            "Keywords": "soporte;remoto;técnico;consola;sesión;RDP;SSH;Tarsi;",
            "StartupNotify": "true",
            "StartupWMClass": BUNDLE_ID,
        })


class Install(unittest.TestCase):
    """scripts/install --from BUNDLE and --uninstall, for a HOME whose path holds every character
    the desktop entry's Exec must escape."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="ulvo-install-")
        self.addCleanup(shutil.rmtree, self.work)
        self.home = os.path.join(self.work, 'casa de «ana» $HOME "x" `y` 100% a\\b')
        os.makedirs(self.home)
        self.installed = os.path.join(self.home, "Applications", "ULVO Desk.app")
        self.entry = os.path.join(self.home, ".local", "share", "applications", BUNDLE_ID + ".desktop")

    def run_install(self, *args):
        r = subprocess.run([os.path.join(ROOT, "scripts", "install"), *args], env=dict(os.environ, HOME=self.home),
                           cwd=self.work, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def expected(self):
        """What the install puts in place: the bundle, the entry and the icons, with their folders."""
        want = {"Applications", ".local", ".local/share", ".local/share/applications",
                ".local/share/applications/" + BUNDLE_ID + ".desktop", ".local/share/icons"}
        want |= {os.path.join("Applications", "ULVO Desk.app", p) for p in tree(BUNDLE)} | {"Applications/ULVO Desk.app"}
        icons = os.path.join(BUNDLE, "Contents", "Resources", "icons")
        want |= {os.path.join(".local", "share", "icons", p) for p in tree(icons)}
        return want

    def make(self, paths):
        """Folders (ending in /) and files of the user's own, with every folder above them."""
        made = set()
        for p in paths:
            full = os.path.join(self.home, p)
            if p.endswith("/"):
                os.makedirs(full, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write("[Desktop Entry]\n")
            p = p.rstrip("/")
            while p:
                made.add(p)
                p = os.path.dirname(p)
        return made

    def test_install_again_then_remove(self):
        # What the user had before stays as it was, files and empty folders alike; of the folders
        # the installs made, each one goes with what is in it.
        cases = [
            ("nothing before", []),
            ("empty folders before", ["Applications/", ".local/share/applications/", ".local/share/icons/hicolor/48x48/"]),
            ("files of the user's", ["Applications/Otra.app/nota.txt", ".local/share/applications/otra.desktop"]),
        ]
        for name, before in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                mine = self.make(before)
                self.run_install("--from", BUNDLE)
                self.assertEqual(tree(self.home), self.expected() | mine)
                validate_desktop_entry(self, self.entry)
                entry = desktop_entry(self.entry)
                executable = os.path.join(self.installed, "Contents", "MacOS", "ulvo-desk")
                self.assertEqual(exec_argv(entry["Exec"]), [executable])
                self.assertEqual(entry["StartupWMClass"], BUNDLE_ID)
                self.assertTrue(os.path.isfile(os.path.join(self.home, ".local", "share", "icons", "hicolor", "48x48",
                                                            "apps", entry["Icon"] + ".png")))
                with open(os.path.join(self.installed, "Contents", "Info.plist"), "rb") as a, \
                        open(os.path.join(BUNDLE, "Contents", "Info.plist"), "rb") as b:
                    self.assertEqual(a.read(), b.read())

                # Installing again replaces the bundle as a whole: nothing of the earlier copy stays.
                with open(os.path.join(self.installed, "Contents", "MacOS", "resto"), "w") as f:
                    f.write("de la copia anterior")
                self.run_install("--from", BUNDLE)
                self.assertEqual(tree(self.home), self.expected() | mine)

                self.run_install("--uninstall")
                self.assertEqual(tree(self.home), mine)
                self.run_install("--uninstall")  # nothing installed: nothing to do, no error
                self.assertEqual(tree(self.home), mine)


class Scripts(unittest.TestCase):
    def test_every_script_answers_help(self):
        folder = os.path.join(ROOT, "scripts")
        for name in sorted(os.listdir(folder)):
            with self.subTest(name):
                script = os.path.join(folder, name)
                r = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertRegex(r.stdout, r"^(usage|uso): scripts/%s\b" % name)
                wrong = subprocess.run([script, "--no-such-option"], capture_output=True, text=True, timeout=30)
                self.assertEqual(wrong.returncode, 2, wrong.stdout + wrong.stderr)

    def test_host_layers(self):
        """scripts/host-layers passes the host's sources, and names each fault of a small tree."""
        script = os.path.join(ROOT, "scripts", "host-layers")
        r = subprocess.run([script, "--quiet"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # Each case: the files of a tree under src/host, and what the check says of it.
        cases = [
            ({"host.h": '#include "host/update/a.h"', "update/a.h": "", "update/a.cpp": '#include "host/update/a.h"'},
             []),
            ({"host.h": "", "update/a.cpp": '#include "host/host.h"'}, ["update/a.cpp reaches host/host.h"]),
            ({"host.h": "", "low.h": '#include "host/host.h"', "tunnels/t.cpp": '#include "host/low.h"'},
             ["low.h reaches host/host.h", "tunnels/t.cpp reaches host/host.h"]),
            ({"low.cpp": '#include "host/transfers/s.h"', "transfers/s.h": ""},
             ["low.cpp, a lower file, includes the service file host/transfers/s.h"]),
            ({"update/u.cpp": '#include "shell/gtk/app.h"'}, ["update/u.cpp includes shell/gtk/app.h, which no service may"]),
            ({"a.h": "", "a.cpp": '#include "host/b.h"', "b.h": "", "b.cpp": '#include "host/a.h"'}, ["circle: a ↔ b"]),
        ]
        for files, faults in cases:
            with self.subTest(files=files), tempfile.TemporaryDirectory() as root:
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                    with open(os.path.join(root, name), "w") as f:
                        f.write(text + "\n")
                r = subprocess.run([script, "--quiet", "--root", root], capture_output=True, text=True, timeout=30)
                said = [line.removeprefix("scripts/host-layers: ") for line in r.stderr.splitlines()]
                self.assertEqual((r.returncode, sorted(said)), (1 if faults else 0, sorted(faults)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
