"""Drives the demo console from outside: starts the server and ULVO Desk, presses the pages' own
buttons through the control channel, waits for what the pages report, reads the log, takes
screenshots. Shared by scripts/demo's tour, the end-to-end tests and the benchmarks."""

import fcntl
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")
PYTHON = "/usr/bin/python3"
# The server's exit status when another program listens on its port (server.py's PORT_TAKEN).
PORT_TAKEN = 3
# How often a port chosen here is chosen again when another program takes it first.
PORT_TRIES = 10
# Held by whatever uses the demo console's fixed port of the e2e build (8471) for as long as it
# does: the end-to-end tests and the benchmarks, also those of other checkouts on this machine.
E2E_LOCK = "/tmp/ulvo-e2e.lock"


class Failure(Exception):
    pass


def http_get(url, timeout=10.0, cafile=None):
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    with urllib.request.urlopen(url, timeout=timeout, context=context) as r:
        return r.status, r.read()


def wait_for(check, what, timeout=20.0):
    """The first true value the check gives, looking every tenth of a second for up to timeout
    seconds; Failure naming what was awaited when none comes."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise Failure("not there in time: " + what)


def free_port():
    """A port of 127.0.0.1 on which nothing listens now; another program may take it before the
    caller does, who then chooses again."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(pid, port):
    """True when the process holds a socket listening on the TCP port: the kernel's table names
    the socket, the process's descriptors tell whose it is."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # TCP_LISTEN
                    inodes.add("socket:[%s]" % fields[9])
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in inodes:
                return True
        except OSError:
            pass
    return False


def take_lock(path):
    """The flock of the file, held until the returned file is closed; taken already when a process
    above this one holds it (the caller runs under flock), where locking again would wait for ever."""
    lock = open(path, "a")
    if not _held_above(lock):
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def end_unless_it_can_run(test, reason):
    """Ends a test that cannot run here for the reason given, if any: skipped (status 77, CTest's
    skip), but failed where ULVO_DISPOSABLE_MACHINE=1 says it must run (CI)."""
    if not reason:
        return
    if os.environ.get("ULVO_DISPOSABLE_MACHINE") == "1":
        print("FAILED %s: it cannot run on this disposable machine: %s" % (test, reason), flush=True)
        sys.exit(1)
    print("SKIPPED %s: %s" % (test, reason), flush=True)
    sys.exit(77)


def _held_above(lock):
    st = os.fstat(lock.fileno())
    ident = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    holders = set()
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "FLOCK" in fields and "->" not in fields and ident in fields:
                holders.add(int(fields[fields.index(ident) - 1]))
    pid = os.getpid()
    while pid > 1:
        if pid in holders:
            return True
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        pid = int(stat[stat.rindex(")") + 2:].split()[1])
    return False


class Server:
    """The demo console's server, on 127.0.0.1:port; without a port, on one chosen free, chosen
    again when another program takes it first. With tls (certificate and key files) it speaks https,
    on the loopback address given; cafile is the authority the driver trusts for its own requests,
    origin the pages' origin when it is not the address and port (see server.py)."""

    def __init__(self, port=None, allowed=(), version="0.12.0", log=None, package=None, downloads=None,
                 address="127.0.0.1", tls=None, cafile=None, origin=None):
        self.history = []
        self.downloads = downloads  # the origin of the static server of /descargas/, if any
        self.address, self.tls, self.cafile, self.origin = address, tls, cafile, origin
        for _ in range(PORT_TRIES):
            if self._start(port or free_port(), allowed, version, log, package):
                return
            if port:
                raise Failure("port %d is taken already: another demo console?" % port)
        raise Failure("no free port for the demo console in %d tries" % PORT_TRIES)

    def _start(self, port, allowed, version, log, package):
        """Starts the server on the port and waits until it serves; False when another program
        listens there."""
        self.port = port
        self.base = "%s://%s:%d" % ("https" if self.tls else "http", self.address, port)
        with socket.socket() as probe:
            if probe.connect_ex((self.address, port)) == 0:
                return False  # another program listens there already
        args = [PYTHON, SERVER, "--port", str(port), "--offered-version", version, "--address", self.address]
        if self.tls:
            args += ["--tls", *self.tls]
        if self.origin:
            args += ["--origin", self.origin]
        if package:
            args += ["--package", package]
        if self.downloads:
            args += ["--downloads-from", self.downloads]
        for p in allowed:
            args += ["--allow", str(p)]
        self.proc = subprocess.Popen(args, stdout=log or subprocess.DEVNULL, stderr=log or subprocess.DEVNULL)
        deadline = time.time() + 15
        while True:
            # Only once the port is this server's own may its answer be taken for the console's.
            try:
                if listens(self.proc.pid, port):
                    http_get(self.base + "/demo/config", 1, self.cafile)
                    return True
            except OSError:
                pass
            if self.proc.poll() == PORT_TAKEN:
                return False
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise Failure("the demo console does not start on port %d" % port)
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def offer(self, variant):
        """Puts the release ("genuine") or the release tampered with ("tampered") on offer."""
        http_get(self.base + "/demo/release?variant=" + variant, cafile=self.cafile)

    def offer_folder(self, folder):
        """Puts the release a folder holds, as scripts/release leaves it, on offer."""
        http_get(self.base + "/demo/release?" + urllib.parse.urlencode({"folder": folder}), cafile=self.cafile)

    def order(self, page, hacer, timeout=30.0, **params):
        """Has the named page press one of its buttons; waits for the page to be connected."""
        query = dict(params, pagina=page, hacer=hacer)
        url = self.base + "/demo/orden?" + urllib.parse.urlencode(query)
        deadline = time.time() + timeout
        while True:
            try:
                http_get(url, cafile=self.cafile)
                return
            except urllib.error.HTTPError as e:
                if e.code != 409 or time.time() > deadline:
                    raise Failure("page %s does not take the order %s (%s)" % (page, hacer, e))
            time.sleep(0.2)

    def mark(self):
        """A position in the event history: wait() from here sees only later events."""
        self._fetch(0)
        return len(self.history)

    def _fetch(self, wait):
        url = "%s/demo/eventos?desde=%d&espera=%.1f" % (self.base, len(self.history), wait)
        _, body = http_get(url, timeout=wait + 10, cafile=self.cafile)
        self.history += json.loads(body)

    def wait(self, ev, since=0, timeout=30.0, **match):
        """The first event named ev, after position since, whose keys have the given values."""
        deadline = time.time() + timeout
        while True:
            for e in self.history[since:]:
                if e.get("ev") == ev and all(e.get(k) == v for k, v in match.items()):
                    return e
            left = deadline - time.time()
            if left <= 0:
                raise Failure("no event %s %s in time; events: %s" % (ev, match, self.history[since:][-12:]))
            self._fetch(min(left, 5.0))


class App:
    """ULVO Desk started with its own HOME, on the display of the environment."""

    def __init__(self, binary, home, env=None, args=()):
        self.home = home
        self.env = dict(os.environ if env is None else env, HOME=home)
        self.stdout = open(os.path.join(home, "ulvo-desk.out"), "wb")
        self.proc = subprocess.Popen([binary, *args], env=self.env, stdout=self.stdout, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    @property
    def log_path(self):
        return os.path.join(self.home, ".local", "state", "ULVO Desk", "ulvo-desk.log")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, text, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.log():
                if text in line:
                    return line
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise Failure("the log does not show %r:\n%s" % (text, "\n".join(self.log()[-20:])))

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.stdout.close()


def xdotool(*args, env=None, check=True):
    r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise Failure("xdotool %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout.strip()


def activate(window, env=None):
    """Activates the X window; a window the window manager has only just been given may refuse
    activation for a moment."""
    deadline = time.time() + 5
    while True:
        try:
            xdotool("windowactivate", "--sync", window, env=env)
            return
        except Failure:
            if time.time() > deadline:
                raise
            time.sleep(0.2)


def press(window, keys, env=None):
    """Activates the window and presses the keys in it, as a user would."""
    activate(window, env)
    xdotool("key", "--clearmodifiers", keys, env=env)


def windows(name, env=None):
    """Ids of the visible windows whose title matches the pattern."""
    out = xdotool("search", "--onlyvisible", "--name", name, env=env, check=False)
    return [w for w in out.split() if w]


# The role of ULVO Desk's progress window, which carries the same title as its dialogs.
PROGRESS_ROLE = "ulvo-desk-progreso"


def role(window, env=None):
    """The WM_WINDOW_ROLE of an X window, or ""."""
    r = subprocess.run(["xprop", "-id", str(window), "WM_WINDOW_ROLE"], env=env, capture_output=True, text=True)
    value = r.stdout.partition(" = ")[2].strip()
    return value[1:-1] if value.startswith('"') else ""


def progress_windows(env=None):
    return [w for w in windows("^ULVO Desk$", env) if role(w, env) == PROGRESS_ROLE]


def dialogs(env=None):
    """Ids of the visible windows titled "ULVO Desk" but for the progress window: the questions
    and messages."""
    progress = set(progress_windows(env))
    return [w for w in windows("^ULVO Desk$", env) if w not in progress]


def wait_dialog(env=None, timeout=20.0, gone=False):
    return wait_window("^ULVO Desk$", env, timeout, gone, find=dialogs)


def wait_window(name, env=None, timeout=20.0, gone=False, find=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = find(env) if find else windows(name, env)
        if bool(found) != gone:
            return found
        time.sleep(0.2)
    shown = [xdotool("getwindowname", w, env=env, check=False) for w in windows(".", env)]
    raise Failure("window %r %s; windows: %s" % (name, "is still open" if gone else "does not appear", shown))


def window_manager_name(env=None):
    code = ("import gi; gi.require_version('Gdk', '3.0'); gi.require_version('GdkX11', '3.0');"
            "from gi.repository import Gdk, GdkX11; print(Gdk.Screen.get_default().get_window_manager_name())")
    r = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True)
    return r.stdout.strip()


def ensure_window_manager(env=None):
    """Starts openbox when the display has no window manager (a bare Xvfb), so that windows can be
    activated and focused as on a desktop. Returns the process to stop, or None."""
    if window_manager_name(env) not in ("", "unknown"):
        return None
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while window_manager_name(env) in ("", "unknown"):
        if wm.poll() is not None or time.time() > deadline:
            raise Failure("openbox does not start")
        time.sleep(0.1)
    return wm


def screenshot(path, window=None, env=None):
    """A PNG of the screen, or of one window (an X window id)."""
    args = [PYTHON, os.path.join(HERE, "screenshot.py"), path]
    if window:
        # The screen shows what is on top: bring the window there first.
        xdotool("windowactivate", "--sync", str(window), env=env, check=False)
        time.sleep(0.3)
        args.append(str(window))
    subprocess.run(args, env=env, check=True, timeout=30)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def temp_home(prefix="ulvo-home-"):
    return tempfile.mkdtemp(prefix=prefix)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def processes_of(folder):
    """Ids of the running processes whose executable lies in the folder: the ULVO Desk that the
    update started by itself, which is no child of ours."""
    inside = os.path.realpath(folder) + os.sep
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                exe = os.readlink("/proc/%s/exe" % name)
            except OSError:
                continue  # gone, or a zombie
            if exe.startswith(inside):
                found.append(int(name))
    return found


def end_processes(pids, timeout=10.0):
    """Asks the processes to end, and kills those still there after the time-out."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.time() + timeout
        while time.time() < deadline and any(_alive(p) for p in pids):
            time.sleep(0.1)


def _alive(pid):
    try:
        os.readlink("/proc/%d/exe" % pid)
        return True
    except OSError:
        return False


def descendants(pid):
    """The process and every process below it (the WebKit processes of a window)."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
            except OSError:
                continue
            parents.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += parents.get(p, [])
    return found


def rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB, by process name."""
    sizes = {}
    for p in descendants(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            sizes[fields["Name"].strip()] = sizes.get(fields["Name"].strip(), 0) + int(fields["VmRSS"].split()[0])
        except (OSError, KeyError, ValueError):
            pass
    return sizes


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)
