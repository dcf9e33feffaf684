#!/usr/bin/python3
"""End-to-end benchmarks of ULVO Desk against the demo console, each beside the bare WebKitGTK probe
(bench/e2e/webkit_probe.cpp) running the same page code without the host. Prints figures; asserts
nothing.

The probe takes one of three roads to the page. The link road, the yardstick (rows "link"): the
application's own road, a web process extension of its own (bench/e2e/probe_webext.cpp) with a
socket pair of its own to it, page messages and deliveries as the application's frames, deliveries
made 8-bit strings from their bytes, the project's base64, no host work. The user-message road
(rows "umsg"): the same extension, WebKit's user messages both ways. The eval road (rows "eval"):
every delivery a script the engine evaluates, page messages through a script message handler (the
bare bridge).

  - start-up: launch to the console's answered "version"; resident memory once loaded (UI + WebKit);
  - file reception: a session page streams 256 MiB ("save-*"), MiB/s until ulvoDeskSaved;
  - tunnels: 256 MiB host to page (a local client sends, the page takes), page to host (the page
    sends, a local client takes) and through a page that echoes every chunk: MiB/s against both
    probes, and the CPU time the UI process and the web processes spent per MiB carried. Every
    chunk's text differs, as with real data; with --repeat-row the eval-road probe is also run
    repeating one text for every chunk, the figure of a yardstick that flatters itself;
  - latency: round trips of 1 and 100 bytes through a page that echoes (p50, p99, max): a local
    client through ULVO Desk's tunnel, the bridge alone of each probe, and plain loopback TCP to an
    echo server of the same client (client and server each pinned to one of --tcp-cpus); then
    connection set-up, from connect to the first byte echoed, through the tunnel and over plain
    TCP, against the tunnel's own 1-byte round trip;
  - burst: thousands of connections opened at once through an echo tunnel (--burst, e.g.
    4000,10000), each echoing --burst-kib: how many were carried, in how long, the most threads the
    UI process had meanwhile, and its resident memory before, at the peak and once they closed;
  - memory under load: minutes of tunnel traffic, resident memory of the UI and web processes.

The application and the probes take turns, run after run, so a machine that slows down or speeds up
meanwhile moves all of them; the ratios are the medians of those of each round.

    bench/e2e/e2e_bench.py [--app build/e2e/ulvo-desk] [--probe build/default/webkit_probe]
                           [--mib 256] [--load-seconds 300] [--rounds 3] [--cpus 4-7] [--detail]
                           [--round-trips 2000] [--connections 300] [--repeat-row]
                           [--base-app build-of-main/e2e/ulvo-desk] [--tcp-cpus 10,11]
                           [--burst 4000,10000] [--burst-kib 256]
                           [--only startup,reception,tunnel,latency,burst,load]
"""

import argparse
import glob
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "demo", "console"))
import driver  # noqa: E402

BRIDGE = os.path.join(ROOT, "src", "host", "bridge.js")
MIB = 1024 * 1024

# A plain loopback echo server, one thread per connection; prints its port.
ECHO_SERVER = """
import socket, sys, threading
def echo(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
"""


def mib_per_s(size, ms):
    return size / MIB / (ms / 1000.0)


def total_kib(sizes):
    return sum(sizes.values())


def spread(times):
    """p50, p99 and max of a list of times, the way the probe prints them."""
    ordered = sorted(times)
    return [ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))], ordered[-1]]


def pinned(cpus, command):
    """The command run on the given processors (a taskset list such as "4-7"), or as it is."""
    return ["taskset", "-c", cpus] + command if cpus else command


class CPU:
    """CPU time used by a process and by the WebKit web processes below it since this was made."""

    TICK = os.sysconf("SC_CLK_TCK")

    def __init__(self, pid):
        self.pid = pid
        self.start = self.read()

    @staticmethod
    def seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CPU.TICK  # utime and stime

    def read(self):
        ui = CPU.seconds(self.pid)
        web = 0.0
        for p in driver.descendants(self.pid):
            try:
                with open("/proc/%d/comm" % p) as f:
                    if "WebProces" in f.read():  # the name is cut at 15 characters
                        web += CPU.seconds(p)
            except OSError:
                pass
        return ui, web

    def used(self):
        ui, web = self.read()
        return ui - self.start[0], web - self.start[1]


class Payload:
    """What the local client sends: 1 MiB of random bytes, each 4 KiB of it starting with a number
    that grows with every block sent, so no 32 KiB chunk the host reads is ever the text of another,
    as with real data (WebKit does less work for a script text it has already seen)."""

    def __init__(self):
        self.block = bytearray(os.urandom(MIB))
        self.n = 0

    def next(self):
        for at in range(0, MIB, 4096):
            struct.pack_into("<Q", self.block, at, self.n)
            self.n += 1
        return self.block


class Probe:
    def __init__(self, binary, url, home, size="1440x900", send=0, expect=0, repeat=False, cpus=None,
                 road="extension", round_trips=0, sizes=(), setups=0):
        # The application's sizes: 1280 x 800 for the console, 1440 x 900 for a viewer.
        args = [binary, url, BRIDGE, "--size", size, "--road", road]
        if round_trips:
            args += ["--round-trips", str(round_trips), "--sizes", ",".join(str(n) for n in sizes)]
        if setups:
            args += ["--setups", str(setups)]
        if send:
            args += ["--send", str(send)]
        if expect:
            args += ["--expect", str(expect)]
        if repeat:
            args.append("--repeat")
        env = dict(os.environ, HOME=home)
        if not glob.glob("/dev/dri/renderD*"):
            # The renderer the application chooses where there is no GPU: compare like with like.
            env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
        self.proc = subprocess.Popen(pinned(cpus, args), env=env, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.split())

    def wait_line(self, word, timeout=600):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for parts in self.lines:
                if parts and parts[0] == word:
                    return parts
            time.sleep(0.05)
        raise driver.Failure("the probe printed no %r" % word)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            self.proc.wait()


class Bench:
    def __init__(self, args):
        self.args = args
        self.server = driver.Server(args.port, version="0.11.6")  # same version: no update question
        self.homes = []

    def home(self):
        h = driver.temp_home("ulvo-bench-")
        self.homes.append(h)
        return h

    def close(self):
        self.server.stop()
        for h in self.homes:
            driver.remove(h)

    # ---- start-up ----

    def startup_once(self, kind):
        mark = self.server.mark()
        t0 = time.time()
        if kind == "app":
            proc = self.start_app()
        else:
            proc = Probe(self.args.probe, self.server.base + "/tecnico", self.home(), size="1280x800",
                         cpus=self.args.cpus)
        try:
            self.server.wait("version", since=mark, pagina="tecnico", timeout=60)
            ms = (time.time() - t0) * 1000
            time.sleep(3)  # let the page settle before reading memory
            return ms, driver.rss_kib(proc.proc.pid)
        finally:
            proc.stop()

    def startup(self):
        print("== start-up (median of %d rounds of probe and app) ==" % self.args.rounds)
        runs = {"probe": [], "app": []}
        for _ in range(self.args.rounds):
            for kind in ("probe", "app"):
                runs[kind].append(self.startup_once(kind))
        for kind in ("probe", "app"):
            ms = statistics.median(r[0] for r in runs[kind])
            kib = statistics.median(total_kib(r[1]) for r in runs[kind])
            print("  %-6s to the version in the console: %7.0f ms   resident memory: %7.1f MiB  %s"
                  % (kind, ms, kib / 1024, {k: round(v / 1024, 1) for k, v in runs[kind][-1][1].items()}))
        pairs = list(zip(runs["app"], runs["probe"]))
        print("  ratio app/probe: time %.2f, memory %.2f (goal: at most 1.1)"
              % (statistics.median(a[0] / b[0] for a, b in pairs),
                 statistics.median(total_kib(a[1]) / total_kib(b[1]) for a, b in pairs)))

    # ---- viewers ----

    def app_viewer(self, binary=None):
        mark = self.server.mark()
        app = self.start_app(binary)
        self.server.wait("cargada", pagina="tecnico", since=mark, timeout=60)
        self.server.order("tecnico", "abrir", sesion="demo-1")
        self.server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=60)
        return app

    def start_app(self, binary=None):
        binary = binary or self.args.app
        if not self.args.cpus:
            return driver.App(binary, self.home())
        # taskset runs the application in its place (the same process), so its pid is the app's.
        return driver.App("taskset", self.home(), args=("-c", self.args.cpus, binary))

    def probe_viewer(self, send=0, expect=0, repeat=False, road="extension", round_trips=0, sizes=(), setups=0):
        mark = self.server.mark()
        probe = Probe(self.args.probe, self.server.base + "/sesion/demo-1", self.home(), send=send, expect=expect,
                      repeat=repeat, cpus=self.args.cpus, road=road, round_trips=round_trips, sizes=sizes,
                      setups=setups)
        self.server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=60)
        return probe

    # ---- file reception ----

    def receive_once(self, kind, size):
        proc = self.app_viewer() if kind == "app" else self.probe_viewer()
        try:
            mark = self.server.mark()
            self.server.order("sesion:demo-1", "recibir", nombre="bench.dat", tamano=str(size))
            saved = self.server.wait("guardado", since=mark, timeout=900)
            if kind == "app" and saved["ruta"]:
                os.remove(saved["ruta"])
            if not saved["ruta"]:
                raise driver.Failure("%s: %s" % (kind, saved["error"]))
            return mib_per_s(size, saved["ms"])
        finally:
            proc.stop()

    def receive(self):
        size = self.args.mib * MIB
        print("== reception of a %d MiB file (median of %d rounds of probe and app) ==" %
              (self.args.mib, self.args.rounds))
        rates = {"probe": [], "app": []}
        for _ in range(self.args.rounds):
            for kind in ("probe", "app"):
                rates[kind].append(self.receive_once(kind, size))
        for kind in ("probe", "app"):
            print("  %-6s %7.1f MiB/s  %s" % (kind, statistics.median(rates[kind]), ["%.1f" % r for r in rates[kind]]))
        print("  ratio app/probe: %.2f (goal: at least 0.9)"
              % statistics.median(a / b for a, b in zip(rates["app"], rates["probe"])))

    # ---- tunnels ----

    def open_tunnel(self, role, size=0):
        mark = self.server.mark()
        self.server.order("sesion:demo-1", "tunel", papel=role, id=role, bytes=str(size))
        return self.server.wait("tunel", since=mark, id=role)["local"]

    def echo_client(self, port, size, deadline=None):
        """Pushes size bytes (or until deadline) through the echo tunnel; returns (bytes back, ms)."""
        payload = Payload()
        s = socket.create_connection(("127.0.0.1", port))
        got = [0]
        sent = [0]
        done = threading.Event()

        def reader():
            while True:
                data = s.recv(1 << 20)
                if not data:
                    break
                got[0] += len(data)
                if got[0] >= sent[0] and done.is_set():
                    break
            done.set()

        t0 = time.time()
        r = threading.Thread(target=reader, daemon=True)
        r.start()
        while (sent[0] < size) if deadline is None else (time.time() < deadline):
            s.sendall(payload.next())
            sent[0] += MIB
        done.set()
        while got[0] < sent[0] and r.is_alive():
            time.sleep(0.01)
        ms = (time.time() - t0) * 1000
        s.close()
        return got[0], ms

    def probe_tunnel(self, role, size, road, repeat=False):
        """One run of the probe: (MiB/s, CPU seconds of the UI process, of the web processes)."""
        send = size if role in ("sumidero", "eco") else 0
        expect = size if role in ("fuente", "eco") else 0
        probe = self.probe_viewer(send=send, expect=expect, repeat=repeat, road=road)
        try:
            cpu = CPU(probe.proc.pid)
            mark = self.server.mark()
            self.open_tunnel(role, size)
            if role == "sumidero":
                e = self.server.wait("sumidero", since=mark, timeout=900)
                got, ms = e["bytes"], e["ms"]
            else:
                parts = probe.wait_line("received")
                got, ms = int(parts[1]), float(parts[2])
            return (mib_per_s(got, ms),) + cpu.used()
        finally:
            probe.stop()

    def app_tunnel(self, role, size, binary=None):
        """One run of the application: (MiB/s, CPU seconds of the UI process, of the web processes)."""
        app = self.app_viewer(binary)
        try:
            port = self.open_tunnel(role, size)
            cpu = CPU(app.proc.pid)
            if role == "eco":
                got, ms = self.echo_client(port, size)
            elif role == "sumidero":
                mark = self.server.mark()
                s = socket.create_connection(("127.0.0.1", port))
                payload = Payload()
                for _ in range(size // MIB):
                    s.sendall(payload.next())
                e = self.server.wait("sumidero", since=mark, timeout=900)
                got, ms = e["bytes"], e["ms"]
                s.close()
            else:
                t0 = time.time()
                s = socket.create_connection(("127.0.0.1", port))
                got = 0
                while got < size:
                    data = s.recv(1 << 20)
                    if not data:
                        break
                    got += len(data)
                ms = (time.time() - t0) * 1000
                s.close()
            return (mib_per_s(got, ms),) + cpu.used()
        finally:
            app.stop()

    def tunnel(self):
        size = self.args.mib * MIB
        rounds = self.args.rounds
        kinds = ["link", "umsg", "eval"] + (["repeat"] if self.args.repeat_row else [])
        print("== tunnels, %d MiB each way; median of %d rounds of %s and app ==" % (self.args.mib, rounds, ", ".join(kinds)))
        print("  link: the probe on the application's road (its own socket pair to the extension, no host work),"
              " the yardstick; umsg: the probe on user messages both ways; eval: the eval road;"
              + (" repeat: the eval road repeating one text;" if self.args.repeat_row else ""))
        print("  CPU in ms per MiB carried (the echo carries each MiB twice); ratio: median of each round's")
        print("  %-12s %10s %10s %6s | %10s %6s | %10s %6s | %11s %11s %6s | %11s %11s" %
              ("direction", "app MiB/s", "link", "app/l", "umsg", "app/u", "eval", "app/e", "UI CPU app", "link",
               "app/l", "web CPU app", "link"))
        for label, role in (("host→page", "sumidero"), ("page→host", "fuente"), ("echo", "eco")):
            runs = {"link": [], "probe": [], "eval": [], "repeat": [], "base": [], "app": []}
            for _ in range(rounds):
                if self.args.base_app:
                    runs["base"].append(self.app_tunnel(role, size, self.args.base_app))
                runs["link"].append(self.probe_tunnel(role, size, "link"))
                runs["probe"].append(self.probe_tunnel(role, size, "extension"))
                runs["eval"].append(self.probe_tunnel(role, size, "eval"))
                # Only the host side's deliveries can repeat: from the page, the page's texts arrive.
                if self.args.repeat_row and role != "fuente":
                    runs["repeat"].append(self.probe_tunnel(role, size, "eval", repeat=True))
                runs["app"].append(self.app_tunnel(role, size))
            moved = size / MIB * (2 if role == "eco" else 1)

            def med(kind, i, scale=1.0):
                return statistics.median(r[i] * scale for r in runs[kind]) if runs[kind] else float("nan")

            def ratio(kind):
                if not runs[kind]:
                    return float("nan")
                return statistics.median(a[0] / b[0] for a, b in zip(runs["app"], runs[kind]))

            ms_per_mib = 1000.0 / moved
            cpu_ratio = statistics.median(a[1] / b[1] for a, b in zip(runs["app"], runs["link"]) if b[1] > 0)
            print("  %-12s %10.1f %10.1f %6.2f | %10.1f %6.2f | %10.1f %6.2f | %11.2f %11.2f %6.2f | %11.2f %11.2f" %
                  (label, med("app", 0), med("link", 0), ratio("link"), med("probe", 0), ratio("probe"), med("eval", 0),
                   ratio("eval"), med("app", 1, ms_per_mib), med("link", 1, ms_per_mib), cpu_ratio,
                   med("app", 2, ms_per_mib), med("link", 2, ms_per_mib)), flush=True)
            if runs["repeat"]:
                print("  %-12s repeat %.1f MiB/s, app/repeat %.2f" % ("", med("repeat", 0), ratio("repeat")))
            if runs["base"]:
                print("  %-12s base %.1f MiB/s, app/base %.2f, base/link %.2f; base UI CPU %.2f ms/MiB, web CPU %.2f" %
                      ("", med("base", 0), ratio("base"),
                       statistics.median(a[0] / b[0] for a, b in zip(runs["base"], runs["link"])),
                       med("base", 1, ms_per_mib), med("base", 2, ms_per_mib)))
            if self.args.detail:
                for kind in ("app", "base", "link", "probe", "eval", "repeat"):
                    if runs[kind]:
                        print("    %-6s %s" % (kind, ["%.1f MiB/s %.2f/%.2f ms/MiB" % (r[0], r[1] * ms_per_mib, r[2] * ms_per_mib)
                                                      for r in runs[kind]]))
        print("  goal: app/link at least 1.0 each way; the app's UI CPU per MiB at most 1.2 times the link probe's")

    # ---- latency and connection set-up ----

    SIZES = (1, 100)

    def round_trips(self, port):
        """The client's round trips through an echo at the port: {size: [p50, p99, max] in µs}."""
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        out = {}
        try:
            for size in self.SIZES:
                data = bytes(size)
                times = []
                for _ in range(self.args.round_trips):
                    t0 = time.perf_counter()
                    s.sendall(data)
                    got = 0
                    while got < size:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise driver.Failure("the echo at port %d closed the connection" % port)
                        got += len(chunk)
                    times.append((time.perf_counter() - t0) * 1e6)
                out[size] = spread(times)
        finally:
            s.close()
        return out

    def setups(self, port):
        """Connect to the first byte echoed, for a number of connections one after another:
        [p50, p99, max] in µs and the total in ms."""
        times = []
        for _ in range(self.args.connections):
            t0 = time.perf_counter()
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"x")
            if not s.recv(1):
                raise driver.Failure("the echo at port %d closed the connection" % port)
            times.append((time.perf_counter() - t0) * 1e6)
            s.close()
        return spread(times), sum(times) / 1000

    def tcp_latency(self):
        """Plain loopback TCP: the same client against an echo server in a process of its own, the
        client on the first of --tcp-cpus and the server on the second."""
        client_cpu, server_cpu = self.args.tcp_cpus.split(",")
        server = subprocess.Popen(pinned(server_cpu, [driver.PYTHON, "-c", ECHO_SERVER]), stdout=subprocess.PIPE,
                                  text=True)
        was = os.sched_getaffinity(0)
        try:
            port = int(server.stdout.readline())
            os.sched_setaffinity(0, {int(client_cpu)})
            return self.round_trips(port), self.setups(port)
        finally:
            os.sched_setaffinity(0, was)
            server.terminate()
            server.wait()

    def app_latency(self, binary=None):
        app = self.app_viewer(binary)
        try:
            port = self.open_tunnel("eco")
            return self.round_trips(port), self.setups(port)
        finally:
            app.stop()

    def probe_latency(self, road):
        """The bridge alone: the probe's round trips, and its set-ups of connections announced to
        the same page (from "tcp-open" to the first byte echoed; no local socket, no peer check)."""
        probe = self.probe_viewer(road=road, round_trips=self.args.round_trips, sizes=self.SIZES,
                                  setups=self.args.connections)
        try:
            self.open_tunnel("eco")
            setup = probe.wait_line("setup")
            probe.wait_line("setup-done")
            trips = {int(p[1]): [float(x) for x in p[2:5]] for p in probe.lines if p and p[0] == "latency"}
            return trips, ([float(x) for x in setup[1:4]], float(setup[4]))
        finally:
            probe.stop()

    def latency(self):
        rounds = self.args.rounds
        print("== latency: round trips through a page that echoes, %d per size; median of %d rounds ==" %
              (self.args.round_trips, rounds))
        print("  app: a local client through the tunnel; link, umsg, eval: the bridge alone of each probe's road;"
              " tcp: the same client (CPU %s) and a plain loopback echo server (CPU %s)"
              % tuple(self.args.tcp_cpus.split(",")))
        apps = ["base", "app"] if self.args.base_app else ["app"]
        runs = {"tcp": [], "link": [], "probe": [], "eval": [], "base": [], "app": []}
        for _ in range(rounds):
            runs["tcp"].append(self.tcp_latency())
            if self.args.base_app:
                runs["base"].append(self.app_latency(self.args.base_app))
            runs["link"].append(self.probe_latency("link"))
            runs["probe"].append(self.probe_latency("extension"))
            runs["eval"].append(self.probe_latency("eval"))
            runs["app"].append(self.app_latency())

        print("  %-6s %-6s %9s %9s %9s | %9s %9s" % ("bytes", "road", "p50 µs", "p99 µs", "max µs", "p50/tcp", "p99/tcp"))
        for size in self.SIZES:
            per = {k: [r[0][size] for r in runs[k]] for k in runs if runs[k]}
            for kind in ["tcp", "link", "probe", "eval"] + apps:
                ratios = [statistics.median(a[i] / t[i] for a, t in zip(per[kind], per["tcp"])) for i in (0, 1)]
                print("  %-6d %-6s %9.1f %9.1f %9.1f | %9.2f %9.2f" %
                      (size, "umsg" if kind == "probe" else kind,
                       *(statistics.median(r[i] for r in per[kind]) for i in range(3)), *ratios))
            if self.args.detail:
                for kind in per:
                    print("    %-6s %s" % (kind, ["%.0f/%.0f/%.0f" % tuple(r) for r in per[kind]]))
        one = {k: [r[0][1] for r in runs[k]] for k in runs if runs[k]}
        for kind in apps:
            # Against the link probe's bridge plus one plain TCP round trip of the same round.
            bound = statistics.median(a[0] / (l[0] + t[0]) for a, l, t in zip(one[kind], one["link"], one["tcp"]))
            print("  %-6s 1-byte p50 / (link p50 + tcp p50): %.2f (goal: at most 1.3); p99 / tcp p99: %.2f (goal: at"
                  " most 3)" % (kind, bound, statistics.median(a[1] / t[1] for a, t in zip(one[kind], one["tcp"]))))

        print("== connection set-up: connect to the first byte echoed, %d connections one after another;"
              " median of %d rounds ==" % (self.args.connections, rounds))
        print("  link, umsg, eval: from the announced connection (\"tcp-open\") to its first byte echoed by the same page")
        print("  %-6s %9s %9s %9s %9s | %12s %9s" % ("road", "p50 µs", "p99 µs", "max µs", "total ms", "p50/own RT",
                                                   "p50/link"))
        for kind in ["tcp", "link", "probe", "eval"] + apps:
            per = [r[1][0] for r in runs[kind]]
            totals = [r[1][1] for r in runs[kind]]
            # Against the 1-byte round trip of the same run, and the link probe's set-up of the same round.
            rel = statistics.median(r[1][0][0] / r[0][1][0] for r in runs[kind])
            to_link = statistics.median(r[1][0][0] / l[1][0][0] for r, l in zip(runs[kind], runs["link"]))
            print("  %-6s %9.1f %9.1f %9.1f %9.1f | %12.2f %9.2f" %
                  ("umsg" if kind == "probe" else kind, *(statistics.median(r[i] for r in per) for i in range(3)),
                   statistics.median(totals), rel, to_link))
        print("  goal: the app's set-up p50 at most 1.5 times the link probe's")

    # ---- many connections at once ----

    @staticmethod
    def status_of(pid, field):
        """A number of /proc/PID/status: "Threads", "VmRSS" (KiB)."""
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def burst_once(self, binary, count, each):
        """count connections opened at once through an echo tunnel, each sending `each` bytes and
        reading them back, then closing: (carried, seconds, most UI threads, UI RSS MiB at the start,
        at the peak, after the close)."""
        import selectors
        app = self.app_viewer(binary)
        try:
            port = self.open_tunnel("eco")
            pid = app.proc.pid
            def rss():
                return self.status_of(pid, "VmRSS") / 1024.0

            start_rss = rss()
            most = [self.status_of(pid, "Threads")]
            peak = [start_rss]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    most[0] = max(most[0], self.status_of(pid, "Threads"))
                    peak[0] = max(peak[0], rss())
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            payload = os.urandom(each)
            sel = selectors.DefaultSelector()
            left = {}
            t0 = time.time()
            for _ in range(count):
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                left[s] = [0, 0]  # sent, received
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            carried = 0
            deadline = t0 + 60
            while left and time.time() < deadline:
                for key, ev in sel.select(timeout=1):
                    s = key.fileobj
                    st = left[s]
                    try:
                        if ev & selectors.EVENT_WRITE and st[0] < each:
                            st[0] += s.send(payload[st[0]:st[0] + 65536])
                            if st[0] >= each:
                                sel.modify(s, selectors.EVENT_READ)
                        if ev & selectors.EVENT_READ:
                            data = s.recv(65536)
                            if not data:
                                raise OSError("closed")
                            st[1] += len(data)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        sel.unregister(s)
                        s.close()
                        del left[s]
                        continue
                    if st[1] >= each:
                        carried += 1
                        sel.unregister(s)
                        s.close()
                        del left[s]
            secs = time.time() - t0
            for s in left:
                s.close()
            # The closes reach the page and come back; then the memory the burst took should be gone.
            time.sleep(3)
            stop.set()
            sampler.join()
            return carried, secs, most[0], start_rss, peak[0], rss()
        finally:
            app.stop()

    def burst(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        each = self.args.burst_kib * 1024
        print("== many connections at once through an echo tunnel, %d KiB each there and back; descriptor"
              " limit %d ==" % (self.args.burst_kib, hard))
        print("  %-5s %6s %8s %8s %8s | %9s %9s %9s %9s" %
              ("", "conns", "carried", "seconds", "threads", "RSS start", "peak", "after", "after-st"))
        for count in (int(n) for n in self.args.burst.split(",")):
            for kind, binary in ([("base", self.args.base_app)] if self.args.base_app else []) + [("app", None)]:
                carried, secs, threads, start, peak, after = self.burst_once(binary, count, each)
                print("  %-5s %6d %8d %8.2f %8d | %9.1f %9.1f %9.1f %9.1f" %
                      (kind, count, carried, secs, threads, start, peak, after, after - start), flush=True)
        print("  goal: 4000 all carried within 10 s with at most 64 UI threads, 10000 with the descriptors the system"
              " gives; UI RSS after the burst within 64 MiB of the start")

    # ---- memory under load ----

    def load(self):
        secs = self.args.load_seconds
        print("== memory during %d s of traffic through the tunnel (resident MiB) ==" % secs)
        app = self.app_viewer()
        try:
            port = self.open_tunnel("eco")
            samples = []
            stop = time.time() + secs
            pushed = [0]

            def traffic():
                while time.time() < stop:
                    got, _ = self.echo_client(port, 0, deadline=min(stop, time.time() + 30))
                    pushed[0] += got

            t = threading.Thread(target=traffic, daemon=True)
            t.start()
            while time.time() < stop:
                time.sleep(10)
                sizes = driver.rss_kib(app.proc.pid)
                samples.append((round(secs - (stop - time.time())), sizes))
                print("  %4d s  %s" % (samples[-1][0], {k: round(v / 1024, 1) for k, v in sizes.items()}), flush=True)
            t.join()
            print("  %.0f MiB carried there and back" % (pushed[0] / MIB))
            for name in sorted(samples[0][1]):
                values = [s[1].get(name, 0) for s in samples]
                early = max(values[: max(1, len(values) // 5)])
                print("  %-22s at the start %7.1f MiB, at the end %7.1f MiB, peak %7.1f MiB (end/start %.2f)"
                      % (name, early / 1024, values[-1] / 1024, max(values) / 1024, values[-1] / early))
        finally:
            app.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--app", default=os.path.join(ROOT, "build", "e2e", "ulvo-desk"))
    p.add_argument("--probe", default=os.path.join(ROOT, "build", "default", "webkit_probe"))
    p.add_argument("--port", type=int, default=8471, help="the console port the application was built for")
    p.add_argument("--mib", type=int, default=256, help="MiB of each file and of each tunnel run")
    p.add_argument("--load-seconds", type=int, default=300, help="seconds of tunnel traffic for the memory figure")
    p.add_argument("--rounds", type=int, default=3, help="rounds of every section, each measuring every kind once")
    p.add_argument("--only", default="startup,reception,tunnel,latency,burst,load", help="the sections to run, in order")
    p.add_argument("--tcp-cpus", default="0,1", help="the processors of the plain TCP client and server (two, e.g. 10,11)")
    p.add_argument("--burst", default="4000,10000", help="connections opened at once in the burst section")
    p.add_argument("--burst-kib", type=int, default=256, help="KiB each connection of the burst echoes")
    p.add_argument("--round-trips", type=int, default=2000, help="round trips per size and run in the latency section")
    p.add_argument("--connections", type=int, default=300, help="connections per run in the set-up section")
    p.add_argument("--base-app", help="an earlier build of the application, run in turn with the others in the tunnel"
                   " and latency sections (rows named base)")
    p.add_argument("--repeat-row", action="store_true",
                   help="also the eval-road probe repeating one text for every chunk (a yardstick that flatters itself)")
    p.add_argument("--cpus", help="processors for the application and the probe (taskset list, e.g. 4-7)")
    p.add_argument("--detail", action="store_true", help="every run's figures, not only the medians")
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    wm = driver.ensure_window_manager()
    bench = Bench(args)
    try:
        steps = {"startup": bench.startup, "reception": bench.receive, "tunnel": bench.tunnel, "latency": bench.latency,
                 "burst": bench.burst, "load": bench.load}
        for name in args.only.split(","):
            steps[name]()
    finally:
        bench.close()
        if wm:
            wm.terminate()


if __name__ == "__main__":
    main()
