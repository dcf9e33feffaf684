#!/usr/bin/python3
"""Writes a PNG of the X screen, or of one window given by its X id: screenshot.py OUT.png [XID]"""

import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    out = sys.argv[1]
    root = Gdk.get_default_root_window()
    x, y, w, h = 0, 0, root.get_width(), root.get_height()
    if len(sys.argv) > 2:
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", sys.argv[2]],
                             capture_output=True, text=True, check=True).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        x, y = max(int(g["X"]), 0), max(int(g["Y"]), 0)
        w, h = min(int(g["WIDTH"]), root.get_width() - x), min(int(g["HEIGHT"]), root.get_height() - y)
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    if pixbuf is None:
        sys.exit("screenshot: no se puede leer la pantalla")
    pixbuf.savev(out, "png", [], [])


if __name__ == "__main__":
    main()
