#!/usr/bin/python3
"""End-to-end benchmarks of ULVO Desk against the demo console, each beside the bare WebKitGTK probe
(bench/e2e/webkit_probe.cpp) running the same page code without the host. Prints figures; asserts
nothing.

  - start-up: launch to the console's answered "version"; resident memory once loaded (UI + WebKit);
  - file reception: a session page streams 256 MiB ("save-*"), MB/s until ulvoDeskSaved;
  - tunnel: a local client pushes 256 MiB through a tunnel whose page echoes every chunk, MB/s;
  - memory under load: minutes of tunnel traffic, resident memory of the UI and web processes.

    bench/e2e/e2e_bench.py [--app build/e2e/ulvo-desk] [--probe build/default/webkit_probe]
                           [--mib 256] [--carga 300] [--solo arranque,recepcion,tunel,carga]
"""

import argparse
import glob
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "demo", "console"))
import driver  # noqa: E402

BRIDGE = os.path.join(ROOT, "src", "host", "bridge.js")
MIB = 1024 * 1024


def mbs(size, ms):
    return size / MIB / (ms / 1000.0)


def total_kib(sizes):
    return sum(sizes.values())


class Probe:
    def __init__(self, binary, url, home, echo=0, size="1440x900"):
        # The application's sizes: 1280 x 800 for the console, 1440 x 900 for a viewer.
        args = [binary, url, BRIDGE, "--size", size] + (["--echo", str(echo)] if echo else [])
        env = dict(os.environ, HOME=home)
        if not glob.glob("/dev/dri/renderD*"):
            # The renderer the application chooses where there is no GPU: compare like with like.
            env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True, start_new_session=True)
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
        self.server = driver.Server(args.puerto, version="0.11.6")  # same version: no update question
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
            proc = driver.App(self.args.app, self.home())
        else:
            proc = Probe(self.args.probe, self.server.base + "/tecnico", self.home(), size="1280x800")
        try:
            self.server.wait("version", since=mark, pagina="tecnico", timeout=60)
            ms = (time.time() - t0) * 1000
            time.sleep(3)  # let the page settle before reading memory
            return ms, driver.rss_kib(proc.proc.pid)
        finally:
            proc.stop()

    def startup(self):
        print("== arranque (mediana de %d) ==" % self.args.veces)
        result = {}
        for kind in ("probe", "app"):
            runs = [self.startup_once(kind) for _ in range(self.args.veces)]
            ms = statistics.median(r[0] for r in runs)
            kib = statistics.median(total_kib(r[1]) for r in runs)
            result[kind] = (ms, kib)
            print("  %-6s hasta la versión en la consola: %7.0f ms   memoria residente: %7.1f MiB  %s"
                  % (kind, ms, kib / 1024, {k: round(v / 1024, 1) for k, v in runs[-1][1].items()}))
        print("  relación app/sonda: tiempo %.2f, memoria %.2f (objetivo: como mucho 1.1)"
              % (result["app"][0] / result["probe"][0], result["app"][1] / result["probe"][1]))

    # ---- viewers ----

    def app_viewer(self):
        mark = self.server.mark()
        app = driver.App(self.args.app, self.home())
        self.server.wait("cargada", pagina="tecnico", since=mark, timeout=60)
        self.server.order("tecnico", "abrir", sesion="demo-1")
        self.server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=60)
        return app

    def probe_viewer(self, echo=0):
        mark = self.server.mark()
        probe = Probe(self.args.probe, self.server.base + "/sesion/demo-1", self.home(), echo)
        self.server.wait("cargada", since=mark, pagina="sesion:demo-1", timeout=60)
        return probe

    # ---- file reception ----

    def receive(self):
        size = self.args.mib * MIB
        print("== recepción de un archivo de %d MiB ==" % self.args.mib)
        rates = {}
        for kind in ("probe", "app"):
            proc = self.app_viewer() if kind == "app" else self.probe_viewer()
            try:
                mark = self.server.mark()
                self.server.order("sesion:demo-1", "recibir", nombre="bench.dat", tamano=str(size))
                saved = self.server.wait("guardado", since=mark, timeout=900)
                rates[kind] = mbs(size, saved["ms"])
                print("  %-6s %7.1f MB/s  (%s)" % (kind, rates[kind], saved["ruta"] or saved["error"]), flush=True)
                if kind == "app" and saved["ruta"]:
                    os.remove(saved["ruta"])
            finally:
                proc.stop()
        print("  relación app/sonda: %.2f" % (rates["app"] / rates["probe"]))

    # ---- tunnel ----

    def echo_client(self, port, size, deadline=None):
        """Pushes size bytes (or until deadline) through the echo tunnel; returns (bytes back, ms)."""
        chunk = bytes(range(256)) * 256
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
            s.sendall(chunk)
            sent[0] += len(chunk)
        done.set()
        while got[0] < sent[0] and r.is_alive():
            time.sleep(0.01)
        ms = (time.time() - t0) * 1000
        s.close()
        return got[0], ms

    def open_echo(self):
        mark = self.server.mark()
        self.server.order("sesion:demo-1", "tunel", papel="eco", id="eco")
        return self.server.wait("tunel", since=mark, id="eco")["local"]

    def tunnel(self):
        size = self.args.mib * MIB
        print("== túnel con eco, %d MiB ==" % self.args.mib)
        probe = self.probe_viewer(echo=size)
        try:
            self.open_echo()
            parts = probe.wait_line("echo")
            probe_rate = mbs(int(parts[1]), float(parts[2]))
            print("  probe  %7.1f MB/s en cada sentido" % probe_rate, flush=True)
        finally:
            probe.stop()
        app = self.app_viewer()
        try:
            got, ms = self.echo_client(self.open_echo(), size)
            app_rate = mbs(got, ms)
            print("  app    %7.1f MB/s en cada sentido (%d bytes de vuelta)" % (app_rate, got))
        finally:
            app.stop()
        print("  relación app/sonda: %.2f (objetivo: al menos 0.9)" % (app_rate / probe_rate))

    # ---- memory under load ----

    def load(self):
        secs = self.args.carga
        print("== memoria durante %d s de tráfico por el túnel ==" % secs)
        app = self.app_viewer()
        try:
            port = self.open_echo()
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
            print("  %.0f MiB llevados y traídos" % (pushed[0] / MIB))
            for name in sorted(samples[0][1]):
                values = [s[1].get(name, 0) for s in samples]
                early = max(values[: max(1, len(values) // 5)])
                print("  %-22s al principio %7.1f MiB, al final %7.1f MiB, máximo %7.1f MiB (final/principio %.2f)"
                      % (name, early / 1024, values[-1] / 1024, max(values) / 1024, values[-1] / early))
        finally:
            app.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--app", default=os.path.join(ROOT, "build", "e2e", "ulvo-desk"))
    p.add_argument("--probe", default=os.path.join(ROOT, "build", "default", "webkit_probe"))
    p.add_argument("--puerto", type=int, default=8471, help="the console port the application was built for")
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--carga", type=int, default=300, help="seconds of tunnel traffic for the memory figure")
    p.add_argument("--veces", type=int, default=3, help="start-ups measured for each")
    p.add_argument("--solo", default="arranque,recepcion,tunel,carga")
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", driver.PYTHON, *sys.argv])
    wm = driver.ensure_window_manager()
    bench = Bench(args)
    try:
        steps = {"arranque": bench.startup, "recepcion": bench.receive, "tunel": bench.tunnel, "carga": bench.load}
        for name in args.solo.split(","):
            steps[name]()
    finally:
        bench.close()
        if wm:
            wm.terminate()


if __name__ == "__main__":
    main()
