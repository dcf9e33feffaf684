#!/usr/bin/python3
"""The application bundle the build assembled, read back by readers of its own: Info.plist with
Python's plistlib, the icons by their PNG headers.

    ULVO_BUNDLE="build/default/ULVO Desk.app" ULVO_BUNDLE_ID=com.tarsi.ulvodesk ULVO_VERSION=0.11.6 \
        tests/package/bundle_test.py
"""

import os
import plistlib
import struct
import unittest

BUNDLE = os.environ["ULVO_BUNDLE"]
BUNDLE_ID = os.environ["ULVO_BUNDLE_ID"]
VERSION = os.environ["ULVO_VERSION"]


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
        for program in ("MacOS/ulvo-desk", "MacOS/webext/ulvo-desk-webext.so"):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
