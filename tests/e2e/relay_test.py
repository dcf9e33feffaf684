#!/usr/bin/python3
"""The demo server's WebSocket relay: it carries bytes to a loopback TCP service on an allowed port,
and refuses every other port and every page of another site, without touching the service."""

import asyncio
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "console"))
import driver  # noqa: E402
import pattern  # noqa: E402
import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402


class EchoService:
    """A TCP echo service on 127.0.0.1 that counts the connections it accepted."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.echo, args=(c,), daemon=True).start()

    @staticmethod
    def echo(c):
        with c:
            while data := c.recv(65536):
                c.sendall(data)


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.allowed = EchoService()
        cls.other = EchoService()
        cls.server = driver.Server(allowed=[cls.allowed.port])
        cls.origin = cls.server.base

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def url(self, port):
        return "ws://127.0.0.1:%d/demo/relay?puerto=%s" % (self.server.port, port)

    def test_carries_bytes_to_allowed_port(self):
        payload = pattern.data(0, 3 * 1024 * 1024 + 7)

        async def run():
            async with websockets.connect(self.url(self.allowed.port), origin=self.origin, max_size=None) as ws:
                for off in range(0, len(payload), 32768):
                    await ws.send(payload[off:off + 32768])
                got = bytearray()
                while len(got) < len(payload):
                    got += await asyncio.wait_for(ws.recv(), 10)
                return bytes(got)

        got = asyncio.run(run())
        self.assertEqual(len(got), len(payload))
        self.assertTrue(got == payload, "the echoed bytes differ from the bytes sent")

    def test_refuses_other_ports_and_sites(self):
        cases = [
            ("port not allowed", str(self.other.port), self.origin),
            ("port 0", "0", self.origin),
            ("port 65536", "65536", self.origin),
            ("not a number", "%da" % self.allowed.port, self.origin),
            ("sign", "+%d" % self.allowed.port, self.origin),
            ("other digits", "\u0662\u0662", self.origin),
            ("empty", "", self.origin),
            ("page of another site", str(self.allowed.port), "http://example.com"),
        ]
        before = (self.allowed.accepted, self.other.accepted)
        for name, port, origin in cases:
            with self.subTest(name, port=port, origin=origin):
                async def run():
                    async with websockets.connect(self.url(port), origin=origin):
                        pass

                # websockets 10 raises InvalidStatusCode, 15 InvalidStatus with the response.
                with self.assertRaises(websockets.exceptions.InvalidHandshake) as e:
                    asyncio.run(run())
                response = getattr(e.exception, "response", None)
                self.assertEqual(response.status_code if response else e.exception.status_code, 403)
        self.assertEqual((self.allowed.accepted, self.other.accepted), before, "a refused relay reached a service")


if __name__ == "__main__":
    unittest.main()
