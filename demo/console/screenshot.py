#!/usr/bin/python3
"""Writes a PNG of the X screen, or of one window given by its X id: screenshot.py OUT.png [XID]"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402


def main():
    out = sys.argv[1]
    root = Gdk.get_default_root_window()
    x, y, w, h = 0, 0, root.get_width(), root.get_height()
    if len(sys.argv) > 2:
        window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[2]))
        _, x, y = window.get_origin()
        w, h = window.get_width(), window.get_height()
        x, y = max(x, 0), max(y, 0)
        w, h = min(w, root.get_width() - x), min(h, root.get_height() - y)
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    if pixbuf is None:
        sys.exit("screenshot: cannot read the screen")
    pixbuf.savev(out, "png", [], [])


if __name__ == "__main__":
    main()
