#!/usr/bin/env python3
"""Start-up, memory and CPU of the program, side by side with a bare
GTK 3 + WebKitGTK window (the limit of the design) and Debian's Chromium in
app mode (the peer users compare it with); and a working day of the program.

    python3 bench/run.py [--runs N] [--quick] [--build DIR] [--json FILE]
    python3 bench/run.py --soak [MINUTES] [--plot FILE]

Everything is measured from outside with /proc and the X server: under Xvfb
with openbox (started here when DISPLAY is not set), N runs of each subject,
interleaved so that drift on a shared machine hits every subject alike.
Only loopback addresses are used; the program's build must point its fixed
service addresses at loopback (the default build folder build-bench is
configured so).
"""

import argparse
import ctypes
import ctypes.util
import gzip
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
CHROMIUM = "/usr/bin/chromium"
CLK_TCK = os.sysconf("SC_CLK_TCK")
DEMO_EMAIL, DEMO_PASSWORD = "demo@taruss.hu", "demo1234"

# Figures in print order: key, label, unit, digits.
FIGURES = [
    ("mapped_ms", "indulás → ablak látszik", "ms", 0),
    ("ready_ms", "indulás → bejelentkezett oldal", "ms", 0),
    ("rss_mb", "RSS, teljes fa", "MB", 1),
    ("pss_mb", "PSS, teljes fa", "MB", 1),
    ("cpu_focused_pct", "CPU, ablak fókuszban", "%", 2),
    ("cpu_pct", "CPU, fókusz más ablakon", "%", 2),
    ("gone_ms", "bezárás → minden folyamat vége", "ms", 0),
    ("processes", "folyamatok száma", "", 0),
    ("xserver_cpu_pct", "X szerver CPU, fókuszban", "%", 2),
]
# The program's median divided by these subjects' medians, in print order.
RATIO_COLUMNS = [("bare-never", "÷ csupasz (never)"), ("bare-pulse", "÷ csupasz+CSS-pulzus"),
                 ("chromium", "÷ Chromium")]
# What the program has to reach: figure → {subject compared with: the most the
# program's median may be of its median}; absolute limits separately.
TARGETS = {
    "ready_ms": {"bare-never": 1.10, "chromium": 1.0},
    "pss_mb": {"bare-never": 1.06, "chromium": 0.55},
    "cpu_focused_pct": {"bare-pulse": 0.25},
    "cpu_pct": {"chromium": 0.75},
}
# (subject, figure) → limit; "program-idle" is the program with no measurement running.
ABSOLUTE_TARGETS = {("program", "cpu_focused_pct"): 2.5, ("program", "cpu_pct"): 2.5,
                    ("program-idle", "cpu_pct"): 0.6, ("program", "gone_ms"): 100.0}
# A working day: growth of memory per hour after the first minutes, at most.
SOAK_GROWTH_LIMIT_MB_H = 0.5
SOAK_WARMUP_S = 300


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# --- /proc ------------------------------------------------------------------

def read_stat(pid):
    """(ppid, sid, state, utime+stime ticks, starttime) or None when gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    # The command name may hold blanks and parentheses: split after the last ')'.
    rest = data[data.rindex(")") + 2:].split()
    state, ppid, sid = rest[0], int(rest[1]), int(rest[3])
    cpu = int(rest[11]) + int(rest[12])
    return ppid, sid, state, cpu, int(rest[19])


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


class Tree:
    """Every process started for one subject. Helpers may leave the parent
    chain (double forks, the parent exiting first), so members are the
    descendants of the started process, every process of its session (it is
    started as a session leader), every orphan the benchmark adopts as the
    subreaper while the subject runs (Chromium's crash handler double-forks
    into a session of its own), and whatever was a member once."""

    def __init__(self, root, own):
        self.root = root
        self.own = own  # the benchmark's own children (display, bus, service), never members
        # Services that the session bus starts are orphaned into the benchmark's
        # own session; an orphan of the subject has left that session.
        self.own_sessions = {os.getsid(0)} | {st[1] for st in map(read_stat, own) if st}
        self.members = {}  # pid → starttime, so that a reused pid is not taken for a member

    def scan(self):
        stats = {}
        for pid in all_pids():
            st = read_stat(pid)
            if st:
                stats[pid] = st
        me = os.getpid()
        changed = True
        while changed:
            changed = False
            for pid, (ppid, sid, _state, _cpu, start) in stats.items():
                if pid in self.members:
                    continue
                if pid == self.root or sid == self.root or ppid in self.members or \
                        (ppid == me and pid not in self.own and sid not in self.own_sessions):
                    self.members[pid] = start
                    changed = True
        return stats

    def alive(self):
        """Members that still run (a zombie has ended and holds no memory)."""
        out = {}
        for pid, start in self.members.items():
            st = read_stat(pid)
            if st and st[4] == start and st[2] not in ("Z", "X"):
                out[pid] = st
        return out

    def reap(self):
        # The benchmark is the subreaper of orphaned helpers: collect their exit.
        me = os.getpid()
        for pid in self.members:
            st = read_stat(pid)
            if st and st[2] == "Z" and st[0] == me and pid != self.root:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass

    def kill(self):
        for pid in self.alive():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def process_name(pid):
    """The command name, with Chromium's process type where it has one."""
    try:
        # Chromium rewrites its helpers' command lines into one blank-separated text.
        args = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").replace("\0", " ").split()
        comm = Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"
    kind = next((a.split("=", 1)[1] for a in args if a.startswith("--type=")), None)
    return f"{comm} ({kind})" if kind else comm


def smaps_rollup(pid):
    """Every kB field of smaps_rollup (Rss, Pss, Private_Dirty, Anonymous…); empty when gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return fields


def memory_kb(pid):
    """(Rss, Pss) in kB."""
    fields = smaps_rollup(pid)
    return fields.get("Rss", 0), fields.get("Pss", 0)


WEBKIT_EXES = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")
CHROMIUM_EXES = ("chromium", "chrome", "headless_shell", "chrome-headless-shell")


def engine_of(exe):
    name = os.path.basename(exe)
    if name in WEBKIT_EXES:
        return "webkit"
    if name in CHROMIUM_EXES or exe.startswith("/usr/lib/chromium/"):
        return "chromium"
    return None


def exe_file(pid):
    """(device, inode) of the program file a process runs, None once it is gone."""
    try:
        st = os.stat(f"/proc/{pid}/exe")
    except OSError:
        return None
    return st.st_dev, st.st_ino


def foreign_web_engines(tree, engine):
    """Processes of the same web engine outside the measured tree (WebKit's
    helpers, or any Chromium) that run the very files the tree's own engine
    processes run: they share its pages and so lower its proportional memory.
    One started where the system's libraries are a private copy (another
    mount namespace) shares nothing and is not counted."""
    mine = {exe_file(pid) for pid in tree.members} - {None}
    found = []
    me = os.getpid()
    for pid in all_pids():
        if pid in tree.members or pid == me:
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            comm = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        if engine_of(exe) == engine and exe_file(pid) in mine:
            found.append(f"{pid} {comm}")
    return found


def reap_child(pid):
    """True while pid, a child of the benchmark, still runs."""
    try:
        return os.waitpid(pid, os.WNOHANG) == (0, 0)
    except ChildProcessError:
        return False


def set_child_subreaper():
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


# --- X11 through Xlib -----------------------------------------------------------

class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class X:
    """The few X requests the benchmark needs: the window manager's client
    list, a window's owner and map state, and the close request a window
    manager sends when the user clicks the close button."""

    IS_VIEWABLE = 2
    CLIENT_MESSAGE = 33

    def __init__(self, display):
        self.lib = lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEvent)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # Windows vanish between two requests; Xlib's default handler would end the benchmark.
        self._on_error = ERROR_HANDLER(lambda _d, _e: 0)
        lib.XSetErrorHandler(self._on_error)
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open X display {display}")
        self.root = lib.XDefaultRootWindow(self.dpy)
        self.atoms = {}

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.lib.XInternAtom(self.dpy, name.encode(), 0)
        return self.atoms[name]

    def cardinals(self, window, name):
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        nitems, after, prop = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self.lib.XGetWindowProperty(self.dpy, window, self.atom(name), 0, 4096, 0, 0,
                                             ctypes.byref(actual_type), ctypes.byref(actual_format),
                                             ctypes.byref(nitems), ctypes.byref(after), ctypes.byref(prop))
        if status != 0 or not prop.value:
            return []
        try:
            if actual_format.value != 32:
                return []
            # Xlib hands 32-bit items out as C longs.
            return list((ctypes.c_ulong * nitems.value).from_address(prop.value))
        finally:
            self.lib.XFree(prop)

    def has_window_manager(self):
        return bool(self.cardinals(self.root, "_NET_SUPPORTING_WM_CHECK"))

    def viewable_window_of(self, pids):
        """A managed, viewable top-level window owned by one of pids, or None."""
        for window in self.cardinals(self.root, "_NET_CLIENT_LIST"):
            owner = self.cardinals(window, "_NET_WM_PID")
            if not owner or owner[0] not in pids:
                continue
            attrs = XWindowAttributes()
            if self.lib.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)) and \
                    attrs.map_state == self.IS_VIEWABLE:
                return window
        return None

    def close(self, window):
        event = XEvent()
        event.xclient.type = self.CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.dpy)

    def sync(self):
        self.lib.XSync(self.dpy, 0)


# --- loopback servers ---------------------------------------------------------------

class Quiet(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(handler):
    server = Quiet(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class NoDelayConnection(http.client.HTTPConnection):
    """The proxy's own hop adds no delayed-ACK wait of its own to an answer."""

    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class ServiceProxy:
    """Stands between the subjects and the local service and notes when the
    service has answered the first app_start.php of a run: the moment the
    signed-in page is there, seen from outside."""

    HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "proxy-connection"}

    def __init__(self, service_port):
        self.first_app_start = None
        self.calls = []
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                # Headers and body leave in two writes: without this the body
                # of a kept-alive answer waits for the peer's delayed ACK.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in proxy.HOP}
                # A connection of its own for each call: a kept-alive one would
                # time the stand-in service's socket options (a delayed ACK on
                # its second answer), not the subject.
                conn = NoDelayConnection("127.0.0.1", service_port, timeout=30)
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    answer = conn.getresponse()
                    data = answer.read()
                except (http.client.HTTPException, OSError):
                    self.send_error(502)
                    return
                finally:
                    conn.close()
                try:
                    self.send_response(answer.status, answer.reason)
                    for k, v in answer.getheaders():
                        if k.lower() not in proxy.HOP:
                            self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    self.close_connection = True  # a close-down notice may leave before its answer
                now = time.monotonic()
                endpoint = self.path.split("?")[0].rsplit("/", 1)[-1]
                with proxy.lock:
                    proxy.calls.append((now, self.command, endpoint, answer.status))
                    if self.command == "POST" and endpoint == "app_start.php" and proxy.first_app_start is None:
                        proxy.first_app_start = now

            do_GET = do_POST = do_OPTIONS = do_HEAD = do_PUT = do_DELETE = do_PATCH = forward

        self.server = serve(Handler)
        self.port = self.server.server_address[1]

    def reset(self):
        with self.lock:
            self.first_app_start = None
            self.calls = []

    def calls_since(self, t0):
        """The service calls of this run: ms after the start, method, endpoint, status."""
        with self.lock:
            return [(round((t - t0) * 1000), method, endpoint, status) for t, method, endpoint, status in self.calls]

    def ready_at(self):
        with self.lock:
            return self.first_app_start


class PageServer:
    """The built page on loopback for Chromium, and a seed document on the same
    origin that writes the page's browser-storage settings entry (token and
    service address) and then reports back, so that a throw-away first start
    leaves the profile as an installed app's would be."""

    def __init__(self, page_dir):
        self.settings = {}
        self.seeded = threading.Event()
        pages = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(page_dir), **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/seeded":
                    pages.seeded.set()
                    body = b""
                elif path == "/seed.html":
                    entry = json.dumps(json.dumps(pages.settings))
                    body = ("<!doctype html><meta charset=utf-8><script>"
                            f"localStorage.setItem('taruss-timer-settings', {entry});"
                            "fetch('/seeded');</script>").encode()
                else:
                    return super().do_GET()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = serve(Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"


# --- the environment --------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    """Xvfb on a display number of its own. Counted up from 140, clear of the
    low numbers that people and test scripts give their own displays: Xvfb's
    own choice (-displayfd) takes the lowest free one, which someone may be
    about to start."""
    for number in range(140, 200):
        if Path(f"/tmp/.X{number}-lock").exists() or Path(f"/tmp/.X11-unix/X{number}").exists():
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and xvfb.poll() is None:
            if Path(f"/tmp/.X11-unix/X{number}").exists():
                return xvfb, number
            time.sleep(0.05)
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()
    raise RuntimeError("Xvfb did not start on any of the displays :140 to :199")


class Environment:
    """Display, window manager and session bus, started here when missing."""

    def __init__(self, work):
        self.procs = []
        self.env = dict(os.environ)
        if not self.env.get("DISPLAY"):
            xvfb, number = start_xvfb()
            self.procs.append(xvfb)
            self.env["DISPLAY"] = f":{number}"
        self.display = self.env["DISPLAY"]
        self.x = X(self.display)
        if not self.x.has_window_manager():
            self.procs.append(subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
            deadline = time.monotonic() + 10
            while not self.x.has_window_manager():
                if time.monotonic() > deadline:
                    raise RuntimeError("openbox did not start")
                time.sleep(0.05)
        if not self.env.get("DBUS_SESSION_BUS_ADDRESS"):
            # One bus for every subject, as a desktop session has; without it
            # each would start its own. What it starts lives in a home of its own.
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                    f"--address=unix:path={work}/bus"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, env=fresh_home(work / "bus", self.env))
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            self.procs.append(bus)
        self.xserver = self.find_xserver()

    def find_xserver(self):
        number = self.display.split(":")[-1].split(".")[0]
        for pid in all_pids():
            try:
                args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if args and os.path.basename(args[0].decode(errors="replace")) in ("Xvfb", "Xorg", "X") and \
                    (f":{number}".encode() in args or (self.procs and pid == self.procs[0].pid)):
                return pid
        return None

    def xserver_cpu(self):
        st = read_stat(self.xserver) if self.xserver else None
        return st[3] if st else None

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        # Services the bus started were orphaned to the benchmark.
        me = os.getpid()
        leftovers = [pid for pid in all_pids() if (read_stat(pid) or (0,))[0] == me]
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in leftovers:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and any(reap_child(pid) for pid in leftovers):
                time.sleep(0.05)


class Service:
    """The local stand-in service with a measurement running."""

    def __init__(self, binary, work, allow_origin, log_file):
        self.port = free_port()
        self.proc = subprocess.Popen([str(binary), "serve", "--db", str(work / "service.db"), "--port",
                                      str(self.port), "--allow-origin", allow_origin],
                                     stdout=log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the local service did not start; see its log")
                time.sleep(0.05)
        self.base = f"http://127.0.0.1:{self.port}/app/timer/api"
        self.token = None

    def call(self, endpoint, fields):
        body = dict(fields, company_group="regular")
        headers = {"Content-Type": "application/json"}
        if self.token:
            body["token"] = self.token
            headers["Authorization"] = "Bearer " + self.token
        request = urllib.request.Request(f"{self.base}/{endpoint}", data=json.dumps(body).encode(),
                                         headers=headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"{}")
        except urllib.error.HTTPError as error:
            return error.code, {}

    def ensure_running_measurement(self, device_uuid):
        """Signed in with a measurement running, as a user leaves it all day;
        the page's close-down notice of the previous run may have ended it."""
        status, answer = (401, {}) if not self.token else self.call("status.php", {})
        if status == 401:
            self.token = None
            status, answer = self.call("login.php", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD,
                                                     "device_name": "bench", "device_uuid": device_uuid,
                                                     "app_version": "bench"})
            if status != 200 or not answer.get("token"):
                raise RuntimeError(f"login.php at the local service failed ({status})")
            self.token = answer["token"]
        if not answer.get("active_entry"):
            company = (answer.get("companies") or [{}])[0].get("id", 0)
            task = (answer.get("task_types") or [{}])[0].get("id", 0)
            status, answer = self.call("start.php", {"company_id": company, "task_type_id": task,
                                                     "note": "benchmark"})
            if status != 200 or not answer.get("active_entry"):
                raise RuntimeError(f"start.php at the local service failed ({status})")

    def ensure_no_measurement(self, device_uuid):
        """Signed in with nothing running: the program at rest."""
        self.ensure_running_measurement(device_uuid)
        status, answer = self.call("status.php", {})
        entry = (answer.get("active_entry") or {}).get("id")
        if entry:
            status, answer = self.call("stop.php", {"entry_id": entry})
            if status != 200 or answer.get("active_entry"):
                raise RuntimeError(f"stop.php at the local service failed ({status})")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# --- subjects ---------------------------------------------------------------------------

class StdoutReady:
    """The bare window prints the moment its page script ran."""

    def __init__(self, stream):
        self.at = None
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "ready" and self.at is None:
                self.at = int(parts[1]) / 1e6  # CLOCK_MONOTONIC, as time.monotonic()

    def ready_at(self):
        return self.at


def fresh_home(run_dir, env):
    home = run_dir / "home"
    env = dict(env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_STATE_HOME=str(home / ".local/state"))
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        Path(env[key]).mkdir(parents=True, exist_ok=True)
    # Its own runtime folder too: the program's single-instance socket lives
    # there, and another running copy must not take the measured start over.
    runtime = home / ".runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


def user_settings(ctx):
    return {"api_base_url": f"http://127.0.0.1:{ctx.proxy.port}/app/timer/api", "token": ctx.service.token,
            "device_uuid": ctx.device_uuid, "device_name": "bench", "always_on_top": True,
            "autostart": False, "agent_enabled": False}


def start_program(ctx, run_dir, env):
    env = fresh_home(run_dir, env)
    folder = Path(env["XDG_CONFIG_HOME"]) / ctx.app_id
    folder.mkdir(parents=True)
    (folder / "settings.json").write_text(json.dumps(user_settings(ctx), indent=2))
    ctx.proxy.reset()
    return [str(ctx.program)], env, None, ctx.proxy


def start_bare(policy, pulse=False):
    def start(ctx, run_dir, env):
        env = fresh_home(run_dir, env)
        page = BENCH / "clock.html"
        if pulse:
            page = run_dir / "pulse.html"
            page.write_text((BENCH / "clock.html").read_text().replace("<body>", '<body class="pulse">', 1))
        return [str(ctx.bare), str(page), policy], env, subprocess.PIPE, None
    return start


def chromium_options(run_dir):
    argv = [f"--user-data-dir={run_dir / 'profile'}",
            "--window-size=410,640", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run", "--disable-quic", "--no-default-browser-check",
            # Anything that is not loopback goes to a closed port: the peer stays on this machine.
            "--proxy-server=http://127.0.0.1:9"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv


def seed_chromium(ctx, run_dir, env):
    """A throw-away first start on the run's profile writes the page's storage
    entry and is closed as a user closes it, so that the measured start finds
    its storage in place, as an installed app's is."""
    ctx.pages.seeded.clear()
    with open(run_dir / "seed-stderr.log", "wb") as err:
        proc = subprocess.Popen([CHROMIUM, f"--app={ctx.pages.origin}/seed.html", *chromium_options(run_dir)],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                start_new_session=True)
        tree = Tree(proc.pid, ctx.own_pids())
        window = None
        deadline = time.monotonic() + ctx.start_timeout
        try:
            while time.monotonic() < deadline and proc.poll() is None and \
                    (window is None or not ctx.pages.seeded.is_set()):
                tree.scan()
                window = window or ctx.env.x.viewable_window_of(set(tree.members))
                time.sleep(0.02)
            if window is None or not ctx.pages.seeded.is_set():
                raise RuntimeError(f"Chromium's storage could not be seeded; see {run_dir / 'seed-stderr.log'}")
            if close(ctx.env.x, window, tree, proc) is None:
                raise RuntimeError("Chromium did not end after its seeding start")
        finally:
            if tree.alive():
                tree.kill()
            proc.wait()
            tree.reap()


def start_chromium(ctx, run_dir, env):
    env = fresh_home(run_dir, env)
    ctx.pages.settings = user_settings(ctx)
    seed_chromium(ctx, run_dir, env)
    ctx.proxy.reset()
    return [CHROMIUM, f"--app={ctx.pages.origin}/index.html", *chromium_options(run_dir)], env, None, ctx.proxy


# name, title, start, the service's state: a measurement running (True), none (False), not used (None)
SUBJECTS = [
    ("program", "program", start_program, True),
    ("program-idle", "program, nem mér", start_program, False),
    ("bare-never", "csupasz/never", start_bare("never"), None),
    ("bare-pulse", "csupasz/never+pulzus", start_bare("never", pulse=True), None),
    ("bare-default", "csupasz/alap", start_bare("default"), None),
    ("chromium", "Chromium --app", start_chromium, True),
]
BARE_SUBJECTS = {"bare-never", "bare-pulse", "bare-default"}
PROGRAM_SUBJECTS = {"program", "program-idle"}
# bare-default (accelerated compositing left to the engine) only on request.
DEFAULT_SUBJECTS = [name for name, *_ in SUBJECTS if name != "bare-default"]


class Started:
    """One subject started and timed until its window is up and its page ready."""

    def __init__(self, ctx, name, start, run_dir):
        self.ctx, self.name, self.run_dir = ctx, name, run_dir
        argv, env, stdout, source = start(ctx, run_dir, ctx.env.env)
        self.err = open(run_dir / "stderr.log", "wb")
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                                     stderr=self.err, start_new_session=True, text=stdout is not None)
        self.source = source or StdoutReady(self.proc.stdout)
        self.tree = Tree(self.proc.pid, ctx.own_pids())
        self.window = self.mapped = self.ready = None
        next_scan = 0.0
        deadline = self.t0 + ctx.start_timeout
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_scan:
                self.tree.scan()
                next_scan = now + 0.02
            if self.window is None:
                self.window = ctx.env.x.viewable_window_of(set(self.tree.members))
                if self.window is not None:
                    self.mapped = now
            if self.ready is None:
                self.ready = self.source.ready_at()
            if self.window is not None and self.ready is not None:
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.002)
        if self.window is None or self.ready is None:
            log(f"  {name}: " + ("exited early" if self.proc.poll() is not None else "timed out") +
                f" (window {'seen' if self.window else 'not seen'}, page {'ready' if self.ready else 'not ready'});"
                f" see {run_dir / 'stderr.log'}")

    def ok(self):
        return self.window is not None and self.ready is not None

    def since_start_ms(self, at):
        return None if at is None else (at - self.t0) * 1000

    def end(self):
        if self.tree.alive():
            self.tree.kill()
        self.proc.wait()
        self.tree.reap()
        self.err.close()


def cpu_usage(ctx, tree, seconds):
    """CPU of the whole tree and of the X server over the next `seconds`, in
    % of one core, and the ticks each process used."""
    live = tree.alive()
    before = {pid: st[3] for pid, st in live.items()}
    last = dict(before)
    x_before = ctx.env.xserver_cpu()
    c0 = time.monotonic()
    while time.monotonic() < c0 + seconds:
        time.sleep(min(1.0, max(0.0, c0 + seconds - time.monotonic())))
        tree.scan()
        for pid, st in tree.alive().items():
            last[pid] = st[3]
    elapsed = time.monotonic() - c0
    x_after = ctx.env.xserver_cpu()
    ticks = {pid: value - before.get(pid, 0) for pid, value in last.items()}
    x_pct = None if x_before is None or x_after is None else (x_after - x_before) / CLK_TCK / elapsed * 100
    return sum(ticks.values()) / CLK_TCK / elapsed * 100, x_pct, ticks


def measure(ctx, name, start, run_dir):
    """One run of one subject; returns its figures (None where one failed)."""
    figures = {key: None for key, *_ in FIGURES}
    run = Started(ctx, name, start, run_dir)
    focus = None
    try:
        figures["mapped_ms"] = run.since_start_ms(run.mapped)
        figures["ready_ms"] = run.since_start_ms(run.ready)
        if not run.ok():
            return figures, None, None
        tree = run.tree
        idle(tree, run.ready + ctx.settle)

        # The user looking at the window: it has the focus. A change of focus
        # repaints the whole window once (it takes on or leaves its unfocused
        # look, and so does the window manager's frame); a user
        # keeps one of the two states for hours, so each CPU window starts
        # after it has passed, as the first one starts after the start-up.
        activate(ctx.env.env, run.window)
        idle(tree, time.monotonic() + ctx.focus_settle)
        figures["cpu_focused_pct"], figures["xserver_cpu_pct"], focused_ticks = cpu_usage(ctx, tree, ctx.cpu_window)

        # As a user leaves it most of the day: working in another window beside it.
        focus = focus_elsewhere(ctx.env.env)
        tree.scan()
        live = tree.alive()
        detail = {}
        for pid in live:
            rss, pss = memory_kb(pid)
            detail[pid] = {"name": process_name(pid), "rss_kb": rss, "pss_kb": pss}
        figures["rss_mb"] = sum(d["rss_kb"] for d in detail.values()) / 1024
        figures["pss_mb"] = sum(d["pss_kb"] for d in detail.values()) / 1024
        figures["processes"] = len(live)
        foreign = foreign_web_engines(tree, "chromium" if name == "chromium" else "webkit")

        idle(tree, time.monotonic() + ctx.focus_settle)
        figures["cpu_pct"], _x, ticks = cpu_usage(ctx, tree, ctx.cpu_window)
        for pid in detail:
            detail[pid]["cpu_ticks_focused"] = focused_ticks.get(pid, 0)
            detail[pid]["cpu_ticks"] = ticks.get(pid, 0)

        figures["gone_ms"] = close(ctx.env.x, run.window, tree, run.proc)
        calls = run.source.calls_since(run.t0) if isinstance(run.source, ServiceProxy) else []
        return figures, foreign, {"processes": list(detail.values()), "service_calls": calls}
    finally:
        if focus is not None:
            focus.kill()
            focus.wait()
        run.end()


def activate(env, window):
    """Gives the window the focus, as a click on it would."""
    try:
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], env=env, capture_output=True, timeout=5)
    except subprocess.TimeoutExpired:
        log("  the window could not be given the focus")


def focus_elsewhere(env):
    """Opens a small window of another program and gives it the focus; None if that fails."""
    title = "taruss-bench-focus"
    try:
        win = subprocess.Popen(["xmessage", "-title", title, "-geometry", "160x60+0+0", title], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^" + title + "$"], env=env,
                               capture_output=True, text=True, timeout=5).stdout.split()
        if found:
            subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], env=env, capture_output=True, timeout=5)
    except subprocess.TimeoutExpired:
        pass
    return win


def idle(tree, until):
    while time.monotonic() < until:
        time.sleep(min(0.5, max(0.0, until - time.monotonic())))
        tree.scan()


def close(x, window, tree, proc):
    """Asks the window to close as the window manager does for the close
    button, and times until every process of the tree has ended."""
    tree.scan()
    t0 = time.monotonic()
    x.close(window)
    deadline = t0 + 15
    next_scan = t0 + 0.02
    while time.monotonic() < deadline:
        proc.poll()
        tree.reap()
        if not tree.alive():
            tree.scan()  # something started during shutdown is part of it
            if not tree.alive():
                return (time.monotonic() - t0) * 1000
        if time.monotonic() >= next_scan:
            tree.scan()
            next_scan = time.monotonic() + 0.02
        time.sleep(0.001)
    log("  the window was closed but processes were still running after 15 s")
    return None


# --- build and sizes --------------------------------------------------------------------

def cache_value(build, name):
    try:
        for line in (build / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return None


def is_loopback_url(url):
    host = urllib.parse.urlsplit(url or "").hostname or ""
    return host in ("127.0.0.1", "::1", "localhost")


def prepare_build(build, own, needed):
    if own:
        if not (build / "CMakeCache.txt").exists():
            # Every fixed service address on loopback, so that nothing leaves the machine.
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTARUSS_SERVICE_HOST=127.0.0.1:9",
                            "-DTARUSS_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "taruss-idomero", "taruss-local-service"],
                       check=True, stdout=subprocess.DEVNULL)
    for name in ("TARUSS_UPDATE_URL", "TARUSS_API_BASE_URL"):
        value = cache_value(build, name)
        if value is not None and not is_loopback_url(value):
            raise RuntimeError(f"{build}: {name} is {value}; the benchmark runs only builds whose service "
                               "addresses are on loopback (configure with -DTARUSS_SERVICE_HOST=127.0.0.1:9)")
    program = build / "src" / "taruss-idomero"
    service = build / "localservice" / "taruss-local-service"
    for path in ([program] if needed & PROGRAM_SUBJECTS else []) + ([service] if needed - BARE_SUBJECTS else []):
        if not path.exists():
            raise RuntimeError(f"{path} is missing; build the program first")
    return program, service


def build_bare(out):
    """Compiled into the run's own folder: nothing is written into a build folder
    that may belong to someone else."""
    binary = out / "bare-window"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(binary), str(BENCH / "bare-window.c"), *flags], check=True)
    return binary


def stripped_size(path, work):
    copy = work / (path.name + ".stripped")
    subprocess.run(["strip", "-o", str(copy), str(path)], check=True)
    size = copy.stat().st_size
    copy.unlink()
    return size


def sizes(ctx, work):
    out = {"program_stripped": stripped_size(ctx.program, work) if ctx.program.exists() else None,
           "bare_stripped": stripped_size(ctx.bare, work)}
    assets = ctx.page_dir / "assets"
    for kind, ext in (("script", ".js"), ("style", ".css")):
        files = sorted(assets.glob("*" + ext)) if assets.is_dir() else []
        data = b"".join(f.read_bytes() for f in files)
        out[kind] = len(data) if files else None
        out[kind + "_gzip"] = len(gzip.compress(data, 9)) if files else None
    return out


# --- report --------------------------------------------------------------------------

def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt(value, digits):
    return "—" if value is None else f"{value:.{digits}f}"


def fmt_summary(s, digits):
    if s is None:
        return "—"
    if s["n"] == 1:
        return fmt(s["median"], digits)
    return f"{fmt(s['median'], digits)} ({fmt(s['min'], digits)}–{fmt(s['max'], digits)})"


def report(results, sz, notes):
    names = [name for name, *_ in SUBJECTS if name in results]
    titles = {name: title for name, title, *_ in SUBJECTS}
    width = 37
    col = 22
    lines = ["", "medián (legkisebb–legnagyobb), futásonként mérve", ""]
    lines.append(" " * width + "".join(titles[n][:col - 1].ljust(col) for n in names))
    for key, label, unit, digits in FIGURES:
        head = f"{label}{' (' + unit + ')' if unit else ''}"
        lines.append(head.ljust(width) + "".join(fmt_summary(results[n]["summary"][key], digits).ljust(col)
                                                 for n in names))
    for note in notes:
        lines.append("megjegyzés: " + note)
    lines += ["", "méretek"]
    kb = lambda v: "—" if v is None else f"{v / 1024:.1f} KB"
    lines.append(f"  program futtatható állománya (strip után): {kb(sz['program_stripped'])}")
    lines.append(f"  csupasz ablak futtatható állománya (strip után): {kb(sz['bare_stripped'])}")
    lines.append(f"  oldal szkriptje: {kb(sz['script'])} (gzip: {kb(sz['script_gzip'])})")
    lines.append(f"  oldal stíluslapja: {kb(sz['style'])} (gzip: {kb(sz['style_gzip'])})")
    lines += ["", "arányok (a program mediánja ÷ a másiké; zárójelben a cél)"]
    columns = [(other, title) for other, title in RATIO_COLUMNS if other in results]
    lines.append(" " * width + "".join(title.ljust(col) for _other, title in columns))
    ratios = {}

    def ratio(key, other):
        if "program" not in results:
            return None
        a, b = results["program"]["summary"][key], results[other]["summary"][key]
        if a is None or b is None or b["median"] == 0:
            return None
        return a["median"] / b["median"]

    for key, label, _unit, _digits in FIGURES:
        if key == "xserver_cpu_pct":
            continue
        ratios[key] = {}
        cells = []
        for other, _title in columns:
            value = ratios[key][other] = ratio(key, other)
            limit = TARGETS.get(key, {}).get(other)
            # A PSS lowered by another web engine on the machine compares with nothing.
            shared = any((results.get(n, {}).get("summary", {}).get(key) or {}).get("shared")
                         for n in ("program", other))
            text = fmt(value, 2) + ("*" if shared and value is not None else "")
            if limit is not None:
                mark = "" if value is None or shared else (" ok" if value <= limit else " NEM")
                text += f" (≤ {limit:.2f}{mark})"
            cells.append(text.ljust(col))
        lines.append(label.ljust(width) + "".join(cells))
    if any((data["summary"].get("pss_mb") or {}).get("shared") for data in results.values()):
        lines.append("  * nem volt tiszta futás (a web-motor más folyamata is futott a gépen): a PSS-arány nem mérvadó")
    titles = {name: title for name, title, *_ in SUBJECTS}
    for (subject, key), limit in ABSOLUTE_TARGETS.items():
        if subject not in results:
            continue
        s = results[subject]["summary"][key]
        label = next(lbl for k, lbl, *_ in FIGURES if k == key)
        unit = next(u for k, _l, u, _d in FIGURES if k == key)
        value = None if s is None else s["median"]
        mark = "—" if value is None else ("ok" if value <= limit else "NEM")
        lines.append(f"  cél: {titles[subject]}, {label} ≤ {limit:g} {unit}: {fmt(value, 2)} {unit} {mark}")
    print("\n".join(lines), flush=True)
    return ratios


# --- a working day -----------------------------------------------------------------------

def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def slope_per_hour(points):
    """Least-squares growth of (seconds, value) points, per hour; None for fewer than two."""
    if len(points) < 2:
        return None
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return None
    return sum((t - mt) * (v - mv) for t, v in points) / var * 3600


def soak_sample(tree, t, last_ticks):
    """Memory of the tree now, and its CPU since the previous sample."""
    tree.scan()
    live = tree.alive()
    pss = rss = uss = anon = 0
    web_anon = None
    ticks = {}
    for pid, st in live.items():
        fields = smaps_rollup(pid)
        pss += fields.get("Pss", 0)
        rss += fields.get("Rss", 0)
        uss += fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
        anon += fields.get("Anonymous", 0)
        if exe_name(pid) == "WebKitWebProcess":
            web_anon = fields.get("Anonymous", 0) / 1024
        ticks[pid] = st[3]
    used = sum(ticks[pid] - last_ticks.get(pid, ticks[pid]) for pid in ticks)
    return {"t": t, "pss_mb": pss / 1024, "rss_mb": rss / 1024, "uss_mb": uss / 1024, "anon_mb": anon / 1024,
            "web_anon_mb": web_anon, "shared": bool(foreign_web_engines(tree, "webkit")),
            "processes": len(live), "cpu_ticks": used}, ticks


def soak(ctx, work, minutes, every):
    """The program signed in with a measurement running, the pulse on and its
    own timers (clock, heartbeat, refresh, assistant poll, update check) for
    `minutes`, beside another window that has the focus; memory sampled every
    `every` seconds."""
    ctx.service.ensure_running_measurement(ctx.device_uuid)
    run_dir = work / "soak"
    run_dir.mkdir()
    run = Started(ctx, "program", start_program, run_dir)
    focus = None
    try:
        if not run.ok():
            raise RuntimeError("the program did not start for the soak run")
        idle(run.tree, run.ready + ctx.settle)
        focus = focus_elsewhere(ctx.env.env)
        samples = []
        s0 = time.monotonic()
        end = s0 + minutes * 60
        ticks = {}
        i = 0
        while True:
            sample, ticks = soak_sample(run.tree, time.monotonic() - s0, ticks)
            samples.append(sample)
            log(f"  kitartás {sample['t'] / 60:5.1f} perc: PSS {sample['pss_mb']:.1f} MB, "
                f"névtelen {sample['anon_mb']:.1f} MB, "
                f"web-folyamat névtelen {fmt(sample['web_anon_mb'], 1)} MB, {sample['processes']} folyamat")
            i += 1
            if s0 + i * every > end + 0.5:
                break
            idle(run.tree, s0 + i * every)
        for a, b in zip(samples, samples[1:]):
            b["cpu_pct"] = b["cpu_ticks"] / CLK_TCK / (b["t"] - a["t"]) * 100
        calls = run.source.calls_since(run.t0)
        close(ctx.env.x, run.window, run.tree, run.proc)
    finally:
        if focus is not None:
            focus.kill()
            focus.wait()
        run.end()
    # The first minutes hold the start-up's caches filling; a short run keeps its second half.
    warmup = min(SOAK_WARMUP_S, samples[-1]["t"] / 2)
    later = [x for x in samples if x["t"] >= warmup]
    # Pages shared with another process of the engine count only in part
    # towards PSS and not at all towards USS: those samples are left out there.
    clean = [x for x in later if not x["shared"]]
    unshared = clean if len(clean) >= 2 else later
    growth = {key: slope_per_hour([(x["t"], x[key]) for x in (unshared if key in ("pss_mb", "uss_mb") else later)
                                   if x[key] is not None])
              for key in ("pss_mb", "anon_mb", "uss_mb", "rss_mb", "web_anon_mb")}
    cpu = [x["cpu_pct"] for x in samples if "cpu_pct" in x]
    endpoints = {}
    for _t, method, endpoint, _status in calls:
        if method != "OPTIONS":  # the preflights, one before nearly every call
            endpoints[endpoint] = endpoints.get(endpoint, 0) + 1
    return {"minutes": minutes, "every_s": every, "warmup_s": warmup, "samples": samples, "growth_mb_h": growth,
            "shared_samples": len(later) - len(clean),
            "cpu_pct": statistics.mean(cpu) if cpu else None, "service_calls": endpoints}


def soak_report(result, plot):
    samples, growth = result["samples"], result["growth_mb_h"]
    first, last = samples[0], samples[-1]
    lines = ["", f"kitartás: {result['minutes']:g} perc, mintavétel {result['every_s']:g} s-onként, "
                 f"{len(samples)} minta; a növekedés az első {result['warmup_s'] / 60:.1f} perc után számít"]
    for key, label in (("pss_mb", "PSS, teljes fa"), ("anon_mb", "névtelen memória, teljes fa"),
                       ("uss_mb", "saját memória (USS), teljes fa"), ("rss_mb", "RSS, teljes fa"),
                       ("web_anon_mb", "a web-folyamat névtelen memóriája (JS-halom, malloc)")):
        g = growth[key]
        mark = "" if g is None or key not in ("pss_mb", "anon_mb") else \
            (f" (≤ {SOAK_GROWTH_LIMIT_MB_H:g}: " + ("ok" if g <= SOAK_GROWTH_LIMIT_MB_H else "NEM") + ")")
        lines.append(f"  {label}: {fmt(first[key], 1)} → {fmt(last[key], 1)} MB, "
                     f"növekedés {'—' if g is None else f'{g:+.2f}'} MB/óra{mark}")
    if result["shared_samples"]:
        lines.append(f"  * {result['shared_samples']} minta idején ugyanennek a web-motornak más folyamata is futott a "
                     "gépen: a PSS és az USS növekedése ezek nélkül számít")
    same = first["processes"] == last["processes"] and len({x["processes"] for x in samples}) == 1
    lines.append(f"  folyamatok: {first['processes']} → {last['processes']} ({'változatlan: ok' if same else 'változott: NEM'})")
    lines.append(f"  CPU átlagosan: {fmt(result['cpu_pct'], 2)} %")
    lines.append("  szolgáltatáshívások: " + ", ".join(f"{k} {v}" for k, v in sorted(result["service_calls"].items())))
    if plot:
        lines.append(f"  ábra: {plot}")
    print("\n".join(lines), flush=True)


def soak_plot(result, path):
    """PSS and anonymous memory of the tree over time, as an SVG line chart:
    one panel each, each on its own scale."""
    samples = result["samples"]
    series = [("pss_mb", "PSS, teljes fa", "#b02a37"), ("anon_mb", "névtelen memória, teljes fa", "#1f4e99")]
    w, panel, left, right, head, gap, foot = 640, 150, 56, 16, 28, 24, 34
    h = head + len(series) * panel + (len(series) - 1) * gap + foot
    minutes = [x["t"] / 60 for x in samples]
    span_t = max(minutes[-1], 1e-9)
    px = lambda m: left + (w - left - right) * m / span_t
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}" '
           'font-family="sans-serif" font-size="11">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{left}" y="16" font-size="12" font-weight="bold">A program memóriája futó méréssel, '
           f'{result["minutes"]:g} perc (MB)</text>']
    for n, (key, label, colour) in enumerate(series):
        top = head + n * (panel + gap)
        bottom = top + panel
        values = [x[key] for x in samples]
        lo, hi = min(values), max(values)
        pad = max(0.5, (hi - lo) * 0.1)
        lo, hi = lo - pad, hi + pad
        py = lambda v: top + panel * (hi - v) / (hi - lo)
        for i in range(5):
            v = lo + (hi - lo) * i / 4
            out.append(f'<line x1="{left}" y1="{py(v):.1f}" x2="{w - right}" y2="{py(v):.1f}" stroke="#e5e7eb"/>')
            out.append(f'<text x="{left - 6}" y="{py(v) + 4:.1f}" text-anchor="end">{v:.1f}</text>')
        out.append(f'<line x1="{left}" y1="{top}" x2="{left}" y2="{bottom}" stroke="#6b7280"/>')
        out.append(f'<line x1="{left}" y1="{bottom}" x2="{w - right}" y2="{bottom}" stroke="#6b7280"/>')
        points = " ".join(f"{px(m):.1f},{py(v):.1f}" for m, v in zip(minutes, values))
        out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="1.5" points="{points}"/>')
        g = result["growth_mb_h"][key]
        text = f"{label}: {'—' if g is None else f'{g:+.2f}'} MB/óra"
        out.append(f'<text x="{w - right - 4}" y="{top + 12}" text-anchor="end" fill="{colour}">{text}</text>')
    bottom = head + len(series) * panel + (len(series) - 1) * gap
    step = next((s for s in (1, 2, 5, 10, 15, 30, 60, 120) if span_t / s <= 8), 240) if span_t >= 1 else span_t / 4
    m = 0.0
    while m <= span_t + 1e-9:
        x = px(m)
        out.append(f'<line x1="{x:.1f}" y1="{bottom}" x2="{x:.1f}" y2="{bottom + 4}" stroke="#6b7280"/>')
        out.append(f'<text x="{x:.1f}" y="{bottom + 16}" text-anchor="middle">{m:g}</text>')
        m += step
    out.append(f'<text x="{(left + w - right) / 2}" y="{h - 4}" text-anchor="middle">perc</text>')
    out.append("</svg>")
    path.write_text("\n".join(out) + "\n")


# --- main ------------------------------------------------------------------------------

class Context:
    def own_pids(self):
        pids = {p.pid for p in self.env.procs}
        if getattr(self, "service", None):
            pids.add(self.service.proc.pid)
        return pids


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each subject (default 5)")
    parser.add_argument("--quick", action="store_true",
                        help="one run each with short waits and a one-minute soak: checks that every figure is produced")
    parser.add_argument("--soak", type=float, nargs="?", const=60.0, metavar="MINUTES",
                        help="instead of the subjects: the program for MINUTES (default 60) with a measurement "
                             "running, memory sampled every minute")
    parser.add_argument("--plot", type=Path, help="where the soak writes its SVG plot (default: soak.svg in the "
                                                  "work folder, kept)")
    parser.add_argument("--build", type=Path,
                        help="the program's build folder (default: $TARUSS_BUILD_DIR, else build-bench, "
                             "configured and built here)")
    parser.add_argument("--subjects", default=",".join(DEFAULT_SUBJECTS),
                        help="comma-separated subset of: " + ", ".join(name for name, *_ in SUBJECTS) +
                             " (default: all but bare-default)")
    parser.add_argument("--json", type=Path, help="also write every run's figures to this file")
    parser.add_argument("--cpu-seconds", type=float, default=20.0,
                        help="length of each CPU window, focused and not (default 20)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder (every run's home and error output) for a closer look")
    args = parser.parse_args()

    wanted = [] if args.soak and not args.quick else [s for s in SUBJECTS if s[0] in args.subjects.split(",")]
    soak_minutes = 1.0 if args.quick else args.soak
    runs = 1 if args.quick else args.runs
    ctx = Context()
    ctx.settle = 2.0 if args.quick else 10.0
    ctx.focus_settle = 0.5 if args.quick else 2.0
    ctx.cpu_window = 3.0 if args.quick else args.cpu_seconds
    ctx.start_timeout = 60.0
    ctx.device_uuid = str(uuid.uuid4())

    env_build = os.environ.get("TARUSS_BUILD_DIR")
    build = (args.build or (Path(env_build) if env_build else ROOT / "build-bench")).resolve()
    own = args.build is None and not env_build
    needed = {name for name, *_ in wanted} | ({"program"} if soak_minutes else set())
    ctx.program, service_binary = prepare_build(build, own, needed)
    ctx.app_id = cache_value(build, "TARUSS_APP_ID") or "hu.taruss.idomero"
    ctx.page_dir = build / "manifest" / "page-dist"

    set_child_subreaper()
    work = Path(tempfile.mkdtemp(prefix="taruss-bench-"))
    service = env = None
    out = {"runs": runs, "quick": args.quick}
    try:
        ctx.bare = build_bare(work)
        env = ctx.env = Environment(work)
        ctx.pages = PageServer(ctx.page_dir)
        with open(work / "service.log", "wb") as service_log:
            if needed - BARE_SUBJECTS:
                service = ctx.service = Service(service_binary, work, ctx.pages.origin, service_log)
                ctx.proxy = ServiceProxy(service.port)
            log(f"kijelző {env.display}; {runs if wanted else 0} futás alanyonként; munkamappa {work}")
            results = {name: {"runs": [], "foreign": [], "details": []} for name, *_ in wanted}
            for i in range(runs if wanted else 0):
                # Each round starts with another subject, so that none always runs
                # right after the same neighbour's shutdown.
                for name, _title, start, measuring in wanted[i % len(wanted):] + wanted[:i % len(wanted)]:
                    if measuring:
                        service.ensure_running_measurement(ctx.device_uuid)
                    elif measuring is False:
                        service.ensure_no_measurement(ctx.device_uuid)
                    run_dir = work / f"{name}-{i + 1}"
                    run_dir.mkdir()
                    figures, foreign, detail = measure(ctx, name, start, run_dir)
                    results[name]["runs"].append(figures)
                    results[name]["foreign"].append(foreign)
                    results[name]["details"].append(detail)
                    log(f"  {i + 1}/{runs} {name}: " + ", ".join(
                        f"{key}={fmt(figures[key], digits)}" for key, _l, _u, digits in FIGURES))
                    if foreign:
                        log(f"    a web-motor más folyamatai is futottak: {', '.join(foreign[:6])}")
            if soak_minutes:
                log(f"kitartás: {soak_minutes:g} perc")
                soaked = soak(ctx, work, soak_minutes, 10.0 if args.quick else 60.0)

        if wanted:
            notes = []
            for name, data in results.items():
                data["summary"] = {}
                for key, *_ in FIGURES:
                    values = [run[key] for run in data["runs"]]
                    if key == "pss_mb":
                        clean = [v for v, foreign in zip(values, data["foreign"]) if foreign == []]
                        shared = len([f for f in data["foreign"] if f])
                        if shared:
                            notes.append(f"{name}: {shared} futás alatt ugyanennek a web-motornak más folyamata is "
                                         f"futott a gépen; a PSS ezekből nem számít" +
                                         ("" if clean else " — tiszta futás nem volt, a PSS ezért alacsony"))
                        values = clean or values
                    data["summary"][key] = summary(values)
                    if key == "pss_mb" and data["summary"][key]:
                        data["summary"][key]["shared"] = not clean
            sz = sizes(ctx, work)
            ratios = report(results, sz, notes)
            out.update(results=results, sizes=sz, ratios=ratios)
        if soak_minutes:
            plot = args.plot or work / "soak.svg"
            soak_plot(soaked, plot)
            soak_report(soaked, plot)
            out["soak"] = dict(soaked, plot=str(plot))
        if args.json:
            args.json.write_text(json.dumps(out, indent=2))
    finally:
        if service:
            service.stop()
        if env:
            env.stop()
        if args.keep or (soak_minutes and not args.plot):
            log(f"munkamappa megtartva: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        log(f"bench: {error}")
        sys.exit(1)
