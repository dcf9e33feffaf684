#!/usr/bin/python3
"""The demo console of ULVO Desk: the technician console, the session pages, the update manifest,
a WebSocket relay to loopback TCP services, and a small control channel that lets a tour or a test
press the pages' own buttons and read what the pages showed.

Everything listens on loopback only: 127.0.0.1, or the loopback address --address names. The relay
connects only to 127.0.0.1, and only to the ports given with --allow. With --tls it speaks https
(and wss) with that certificate and key; --origin names the origin the application's pages come
from when it is not the address and port listened on (a console name that a proxy reaches).

    python3 demo/console/server.py --port 8470 [--allow 22]
                                   [--package DIR | --offered-version 0.12.0] [--downloads-from ORIGIN]
                                   [--address 127.0.0.1] [--tls CERT KEY] [--origin URL]

With --package it publishes the release that scripts/release made in DIR (the zip its manifest
names, ulvo-desk-linux.json byte for byte and, when there is one, its signature ulvo-desk-linux.json.sig),
and serves the whole folder under /descargas/ as a console's server does (the Debian packages and
the apt repository in apt/ among it); GET /demo/release?variant=tampered then serves the
release's package with one byte of the executable changed (and a manifest that matches it, under
the genuine manifest's signature), variant=genuine the release again, and ?folder=DIR the release
another folder holds. Without it, a small unsigned stand-in of version --offered-version is on
offer. Every request for the manifest and every download of the release's package are reported
as the events "manifiesto" and "descarga" of the page "servidor".

With --downloads-from the console serves nothing under /descargas/ itself: each such request goes
unchanged, path and all, to that origin (a plain static web server on loopback, say, whose
/descargas/ is the folder scripts/release wrote), as a console's front server hands the folder to
a static one, and its answer comes back as it is; each is reported as an event "reenviada" of the
page "servidor" with its path ("ruta") and status ("estado").

When another program listens on the port already, it ends at once with the exit status 3
(PORT_TAKEN), so that a caller that chose the port may choose another.
"""

import argparse
import asyncio
import contextlib
import errno
import hashlib
import http
import io
import json
import mimetypes
import os
import signal
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

import websockets
import websockets.exceptions

# websockets 13 brought a new server (Debian 13 has 15), whose request hook is given the request
# and answers with a Response; Debian 12's websockets 10 has only the older one, whose hook is
# given the path and the headers and answers with a tuple.
try:
    import websockets.asyncio.server
    from websockets.datastructures import Headers
    from websockets.http11 import Response
except ImportError:
    Response = None


PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")

SESSIONS = [
    {"id": "demo-1", "equipo": "Servidor Web 2", "cliente": "Ana Pérez", "motivo": "La web va lenta"},
    {"id": "demo-2", "equipo": "Portátil de recepción", "cliente": "Luis Gómez", "motivo": "No imprime"},
]

# WebSocket frames from pages carry at most one tunnel chunk (32 KiB) plus room for framing.
MAX_FRAME = 1 << 20

# The exit status when the port is taken by another program.
PORT_TAKEN = 3


def parse_port(text):
    """A TCP port written in decimal, 1 to 65535, or None."""
    if not text or not text.isascii() or not text.isdigit() or len(text) > 5:
        return None
    port = int(text)
    return port if 1 <= port <= 65535 else None


def stand_in_package(version):
    """A small archive shaped like a release package, so that download and archive checks pass and
    the installation is refused for want of a seal."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ULVO Desk.app/", b"")
        z.writestr("ULVO Desk.app/Contents/", b"")
        z.writestr("ULVO Desk.app/Contents/Info.plist",
                   "<plist><dict><key>CFBundleVersion</key><string>%s</string></dict></plist>\n" % version)
        z.writestr("ULVO Desk.app/Contents/MacOS/ulvo-desk", "#!/bin/sh\necho 'ULVO Desk %s (demo)'\n" % version)
    return buf.getvalue()


EXECUTABLE = "ULVO Desk.app/Contents/MacOS/ulvo-desk"


def tampered(package):
    """The package with the last byte of the executable changed: names, modes and links as they
    were, so that only the seal can tell."""
    buf = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(package)) as src, zipfile.ZipFile(buf, "w") as out:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == EXECUTABLE:
                data = data[:-1] + bytes([data[-1] ^ 1])
            out.writestr(info, data)
    return buf.getvalue()


class Release:
    """The release on offer: its version, the package's path on the server and its bytes, the
    manifest's exact bytes when a folder holds them, and the manifest's signature, if any."""

    def __init__(self, version, path, package, manifest_bytes=None, signature=None):
        self.version = version
        self.path = path
        self.package = package
        self.manifest_bytes = manifest_bytes
        self.signature = signature

    def manifest(self):
        return {"version": self.version, "sha256": hashlib.sha256(self.package).hexdigest(),
                "size": len(self.package), "url": self.path}

    def manifest_body(self):
        """The manifest as the server sends it: a signature is of its exact bytes."""
        if self.manifest_bytes is not None:
            return self.manifest_bytes
        return json.dumps(self.manifest(), ensure_ascii=False).encode()

    @classmethod
    def made_in(cls, folder):
        """The release scripts/release wrote into the folder."""
        with open(os.path.join(folder, "ulvo-desk-linux.json"), "rb") as f:
            body = f.read()
        manifest = json.loads(body)
        # Named as the last part of the manifest's url, as a static server would find it.
        name = manifest["url"].rsplit("/", 1)[-1]
        with open(os.path.join(folder, name), "rb") as f:
            package = f.read()
        if hashlib.sha256(package).hexdigest() != manifest["sha256"]:
            raise SystemExit("%s: %s is not the package of the manifest" % (folder, name))
        signature = None
        if os.path.exists(os.path.join(folder, "ulvo-desk-linux.json.sig")):
            with open(os.path.join(folder, "ulvo-desk-linux.json.sig"), "rb") as f:
                signature = f.read()
        return cls(manifest["version"], manifest["url"], package, body, signature)


class Console:
    """State of one server run: connected pages, the events they reported, the release on offer."""

    def __init__(self, port, allowed, release, folder=None, downloads=None, origin=None):
        self.port = port
        self.downloads = downloads
        self.folder = os.path.realpath(folder) if folder else None
        self.origin = origin or "http://127.0.0.1:%d" % port
        self.allowed = frozenset(allowed)
        self.genuine = release
        self.release = release
        self.pages = {}  # page name -> set of control sockets
        self.events = []  # every event a page reported, in arrival order
        self.changed = asyncio.Condition()
        self.started = time.time()

    # ---- HTTP ----

    async def process_request(self, path, headers):
        url = urllib.parse.urlsplit(path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/demo/control":
            return None  # WebSocket handshake follows
        if url.path == "/demo/relay":
            port = parse_port(query.get("puerto", ""))
            if port is None or port not in self.allowed:
                return self.text(http.HTTPStatus.FORBIDDEN, "puerto no permitido\n")
            return None
        if url.path == "/tecnico":
            return self.file("tecnico.html")
        if url.path.startswith("/sesion/"):
            return self.file("sesion.html")
        if url.path.startswith("/recursos/"):
            return self.file(url.path[len("/recursos/"):])
        if url.path == "/":
            return (http.HTTPStatus.FOUND, [("Location", "/tecnico")], b"")
        if url.path == "/demo/config":
            return self.json({"sesiones": SESSIONS, "puertos": sorted(self.allowed)})
        if url.path.startswith("/descargas/") and self.downloads:
            answer = await asyncio.to_thread(self.forwarded, path)
            await self.record("servidor", {"ev": "reenviada", "ruta": path, "estado": int(answer[0])})
            return answer
        if url.path == "/descargas/ulvo-desk-linux.json":
            await self.record("servidor", {"ev": "manifiesto"})
            return (http.HTTPStatus.OK, [("Content-Type", "application/json; charset=utf-8"),
                                         ("Cache-Control", "no-store")], self.release.manifest_body())
        if url.path == "/descargas/ulvo-desk-linux.json.sig":
            if self.release.signature is None:
                return self.text(http.HTTPStatus.NOT_FOUND, "no existe\n")
            return (http.HTTPStatus.OK, [("Content-Type", "text/plain; charset=utf-8"), ("Cache-Control", "no-store")],
                    self.release.signature)
        if path == self.release.path:
            await self.record("servidor", {"ev": "descarga", "ruta": path})
            return (http.HTTPStatus.OK, [("Content-Type", "application/zip")], self.release.package)
        if url.path.startswith("/descargas/") and self.folder:
            return self.published(urllib.parse.unquote(url.path[len("/descargas/"):]))
        if url.path == "/demo/release" and "folder" in query:
            self.release = Release.made_in(query["folder"])
            return self.json({"folder": query["folder"], "sha256": self.release.manifest()["sha256"]})
        if url.path == "/demo/release":
            return self.variant(query.get("variant", ""))
        if url.path == "/demo/orden":
            return await self.order(query)
        if url.path == "/demo/eventos":
            return await self.wait_events(query)
        return self.text(http.HTTPStatus.NOT_FOUND, "no existe\n")

    def file(self, name):
        path = os.path.normpath(os.path.join(PAGES, name))
        if not path.startswith(PAGES + os.sep) or not os.path.isfile(path):
            return self.text(http.HTTPStatus.NOT_FOUND, "no existe\n")
        kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
        if kind.startswith("text/") or kind.endswith("javascript"):
            kind += "; charset=utf-8"
        with open(path, "rb") as f:
            body = f.read()
        return (http.HTTPStatus.OK, [("Content-Type", kind), ("Cache-Control", "no-store")], body)

    def published(self, name):
        """A file of the release folder, as the console's server serves it under /descargas/;
        nothing hidden (what scripts/release is still writing) and nothing outside it."""
        path = os.path.realpath(os.path.join(self.folder, name))
        parts = name.split("/")
        if (not path.startswith(self.folder + os.sep) or any(p.startswith(".") or not p for p in parts)
                or not os.path.isfile(path)):
            return self.text(http.HTTPStatus.NOT_FOUND, "no existe\n")
        with open(path, "rb") as f:
            body = f.read()
        kind = "application/vnd.debian.binary-package" if path.endswith(".deb") else "application/octet-stream"
        return (http.HTTPStatus.OK, [("Content-Type", kind), ("Cache-Control", "no-store")], body)

    def forwarded(self, path):
        """The answer of the downloads server to the same request, its status, type and body."""
        try:
            with urllib.request.urlopen(self.downloads + path, timeout=60) as r:
                status, kind, body = r.status, r.headers.get("Content-Type"), r.read()
        except urllib.error.HTTPError as e:
            status, kind, body = e.code, e.headers.get("Content-Type"), e.read()
        except OSError as e:
            return self.text(http.HTTPStatus.BAD_GATEWAY, "sin servidor de descargas: %s\n" % e)
        return (http.HTTPStatus(status), [("Content-Type", kind or "application/octet-stream")], body)

    @staticmethod
    def text(status, body):
        return (status, [("Content-Type", "text/plain; charset=utf-8")], body.encode())

    @staticmethod
    def json(obj, status=http.HTTPStatus.OK):
        body = json.dumps(obj, ensure_ascii=False).encode()
        return (status, [("Content-Type", "application/json; charset=utf-8"), ("Cache-Control", "no-store")], body)

    def variant(self, name):
        """Switches what is on offer: the release itself, or the release tampered with."""
        if name == "genuine":
            self.release = self.genuine
        elif name == "tampered":
            self.release = Release(self.genuine.version, self.genuine.path, tampered(self.genuine.package),
                                   signature=self.genuine.signature)
        else:
            return self.text(http.HTTPStatus.BAD_REQUEST, "unknown variant\n")
        return self.json({"variant": name, "sha256": self.release.manifest()["sha256"]})

    # ---- control channel ----

    async def order(self, query):
        """Hands an order (the query without "pagina") to every open page of that name."""
        name = query.pop("pagina", "")
        sockets = list(self.pages.get(name, ()))
        if not sockets:
            return self.json({"enviada": 0, "error": "página no conectada"}, http.HTTPStatus.CONFLICT)
        text = json.dumps(query, ensure_ascii=False)
        for ws in sockets:
            try:
                await ws.send(text)
            except websockets.exceptions.ConnectionClosed:
                pass
        return self.json({"enviada": len(sockets)})

    async def wait_events(self, query):
        """Events after number "desde", waiting up to "espera" seconds for the first one."""
        since = int(query.get("desde", "0") or 0)
        wait = min(float(query.get("espera", "0") or 0), 60.0)
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(lambda: len(self.events) > since), wait)
            except asyncio.TimeoutError:
                pass
            return self.json(self.events[since:])

    async def record(self, page, event):
        async with self.changed:
            event = dict(event)
            event["pagina"] = page
            event["n"] = len(self.events) + 1
            event["s"] = round(time.time() - self.started, 3)
            self.events.append(event)
            self.changed.notify_all()

    async def control(self, ws, query):
        name = query.get("pagina", "")
        self.pages.setdefault(name, set()).add(ws)
        try:
            async for message in ws:
                try:
                    event = json.loads(message)
                except ValueError:
                    continue
                if isinstance(event, dict):
                    await self.record(name, event)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.pages[name].discard(ws)

    # ---- relay ----

    async def relay(self, ws, port):
        """Carries the bytes of one tunnel connection between the page and 127.0.0.1:port."""
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError as e:
            await ws.close(1011, "sin conexión: %s" % e.strerror)
            return

        async def page_to_service():
            async for message in ws:
                writer.write(message if isinstance(message, bytes) else message.encode())
                await writer.drain()

        async def service_to_page():
            while True:
                data = await reader.read(32768)
                if not data:
                    return
                await ws.send(data)

        tasks = [asyncio.ensure_future(page_to_service()), asyncio.ensure_future(service_to_page())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            writer.close()
            await ws.close()

    async def handle(self, ws, path):
        url = urllib.parse.urlsplit(path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/demo/control":
            await self.control(ws, query)
        elif url.path == "/demo/relay":
            await self.relay(ws, parse_port(query["puerto"]))


def websocket_server(console, host, port, **options):
    """The server of the console's pages and sockets, with whichever implementation websockets has."""
    if Response is None:
        return websockets.serve(console.handle, host, port, process_request=console.process_request, **options)

    async def process_request(connection, request):
        answer = await console.process_request(request.path, request.headers)
        if answer is None:
            return None
        status, headers, body = answer
        status = http.HTTPStatus(status)
        headers = Headers(headers)
        # As the older server wrote them: the body's length, and the connection ends after it.
        headers.setdefault("Content-Length", str(len(body)))
        headers.setdefault("Connection", "close")
        return Response(status.value, status.phrase, headers, body)

    async def handler(ws):
        await console.handle(ws, ws.request.path)

    return websockets.asyncio.server.serve(handler, host, port, process_request=process_request, **options)


async def serve(args):
    if args.package:
        release = Release.made_in(args.package)
    else:
        v = args.offered_version
        release = Release(v, "/descargas/ulvo-desk-%s.zip" % v, stand_in_package(v))
    console = Console(args.port, args.allow, release, args.package, args.downloads_from, args.origin)
    # Pages of this console only: another web site in the user's browser must not reach the relay.
    origins = [console.origin, "http://localhost:%d" % args.port, None]
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*args.tls)
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    async with contextlib.AsyncExitStack() as serving:
        try:
            await serving.enter_async_context(websocket_server(
                console, args.address, args.port, origins=origins,
                max_size=MAX_FRAME, compression=None, ping_interval=None, server_header="ulvo-demo", ssl=tls))
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            print("port %d is taken by another program" % args.port, file=sys.stderr, flush=True)
            return PORT_TAKEN
        print("demo console at %s/tecnico (relay to 127.0.0.1, ports %s)"
              % (console.origin, ", ".join(map(str, sorted(console.allowed))) or "none"), flush=True)
        await stop
    return 0


def main():
    p = argparse.ArgumentParser(description="The demo console of ULVO Desk")
    p.add_argument("--port", type=int, default=8470, help="HTTP port on 127.0.0.1")
    p.add_argument("--allow", type=parse_port, action="append", default=[], metavar="PORT",
                   help="a port of 127.0.0.1 the relay may connect to (repeatable)")
    p.add_argument("--package", metavar="DIR", help="the folder where scripts/release left the release on offer")
    p.add_argument("--offered-version", default="0.12.0", metavar="VERSION",
                   help="the version of the unsealed stand-in package, when there is no --package")
    p.add_argument("--downloads-from", metavar="ORIGIN",
                   help="the origin (http://127.0.0.1:PORT) every request under /descargas/ is handed to")
    p.add_argument("--address", default="127.0.0.1", help="the loopback address to listen on")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="speak https with this certificate and key")
    p.add_argument("--origin", metavar="URL", help="the origin of the pages, when not the address and port")
    args = p.parse_args()
    if not args.address.startswith("127."):
        p.error("--address: not a loopback address")
    if None in args.allow:
        p.error("--allow: not a port")
    sys.exit(asyncio.run(serve(args)))


if __name__ == "__main__":
    main()
