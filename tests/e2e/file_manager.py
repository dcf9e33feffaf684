#!/usr/bin/python3
"""A stand-in file manager on the session bus: owns org.freedesktop.FileManager1 and appends every
ShowItems, ShowFolders and ShowItemProperties call to a file, one JSON line each, so a test sees what
ULVO Desk asked the file manager to show.  file_manager.py RECORD"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
<method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
<method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
</interface></node>"""


def main():
    record = sys.argv[1]
    loop = GLib.MainLoop()

    def call(conn, sender, path, iface, method, params, invocation):
        with open(record, "a") as f:
            f.write(json.dumps({"metodo": method, "uris": params.unpack()[0]}) + "\n")
        invocation.return_value(None)

    def acquired(conn, name):
        with open(record, "a") as f:
            f.write(json.dumps({"listo": True}) + "\n")

    def on_bus(conn, name):
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, acquired, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
