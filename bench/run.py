#!/usr/bin/env python3
"""Start-up, memory and idle cost of the program, side by side with a bare
GTK 3 + WebKitGTK window (the limit of the design) and Debian's Chromium in
app mode (the peer users compare it with).

    python3 bench/run.py [--runs N] [--quick] [--build DIR] [--json FILE]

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
    ("cpu_pct", "CPU, tétlen óra", "%", 2),
    ("gone_ms", "bezárás → minden folyamat vége", "ms", 0),
    ("processes", "folyamatok száma", "", 0),
    ("xserver_cpu_pct", "X szerver CPU ugyanekkor", "%", 2),
]
# What the program has to reach, from the benchmark's issue: figure → (limit vs
# the leanest bare window, limit vs Chromium); absolute limits separately.
TARGETS = {
    "ready_ms": (None, 1.0),
    "pss_mb": (1.05, 0.55),
    "cpu_pct": (None, 0.75),
}
ABSOLUTE_TARGETS = {"cpu_pct": 0.6, "gone_ms": 100.0}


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


def memory_kb(pid):
    """(Rss, Pss) in kB from smaps_rollup."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


WEBKIT_EXES = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")
CHROMIUM_EXES = ("chromium", "chrome", "headless_shell", "chrome-headless-shell")


def engine_of(exe):
    name = os.path.basename(exe)
    if name in WEBKIT_EXES:
        return "webkit"
    if name in CHROMIUM_EXES or exe.startswith("/usr/lib/chromium/"):
        return "chromium"
    return None


def foreign_web_engines(tree, engine):
    """Processes of the same web engine outside the measured tree (WebKit's
    helpers, or any Chromium): they share its pages and so lower its
    proportional memory."""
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
        if engine_of(exe) == engine:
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
        local = threading.local()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in proxy.HOP}
                for attempt in (0, 1):
                    conn = getattr(local, "conn", None)
                    if conn is None:
                        conn = local.conn = http.client.HTTPConnection("127.0.0.1", service_port, timeout=30)
                    try:
                        conn.request(self.command, self.path, body=body, headers=headers)
                        answer = conn.getresponse()
                        data = answer.read()
                        break
                    except (http.client.HTTPException, OSError):
                        conn.close()
                        local.conn = None
                        if attempt:
                            self.send_error(502)
                            return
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
    """The built page on loopback for Chromium, and a bootstrap document on the
    same origin that writes the page's browser-storage settings entry (token
    and service address) before it goes on to the page."""

    def __init__(self, page_dir):
        self.settings = {}
        pages = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(page_dir), **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.split("?")[0] != "/bootstrap.html":
                    return super().do_GET()
                entry = json.dumps(json.dumps(pages.settings))
                body = ("<!doctype html><meta charset=utf-8><script>"
                        f"localStorage.setItem('taruss-timer-settings', {entry});"
                        "location.replace('/index.html');</script>").encode()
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


class Environment:
    """Display, window manager and session bus, started here when missing."""

    def __init__(self, work):
        self.procs = []
        self.env = dict(os.environ)
        if not self.env.get("DISPLAY"):
            read, write = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                number = f.readline().strip()
            if not number:
                raise RuntimeError("Xvfb did not start")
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


def start_bare(policy):
    def start(ctx, run_dir, env):
        env = fresh_home(run_dir, env)
        return [str(ctx.bare), str(BENCH / "clock.html"), policy], env, subprocess.PIPE, None
    return start


def start_chromium(ctx, run_dir, env):
    env = fresh_home(run_dir, env)
    ctx.pages.settings = user_settings(ctx)
    ctx.proxy.reset()
    argv = [CHROMIUM, f"--app={ctx.pages.origin}/bootstrap.html", f"--user-data-dir={run_dir / 'profile'}",
            "--window-size=410,640", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run", "--disable-quic", "--no-default-browser-check",
            # Anything that is not loopback goes to a closed port: the peer stays on this machine.
            "--proxy-server=http://127.0.0.1:9"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv, env, None, ctx.proxy


SUBJECTS = [
    ("program", "program", start_program),
    ("bare-never", "csupasz/never", start_bare("never")),
    ("bare-default", "csupasz/alap", start_bare("default")),
    ("chromium", "Chromium --app", start_chromium),
]


def measure(ctx, name, start, run_dir):
    """One run of one subject; returns its figures (None where one failed)."""
    figures = {key: None for key, *_ in FIGURES}
    argv, env, stdout, source = start(ctx, run_dir, ctx.env.env)
    err = open(run_dir / "stderr.log", "wb")
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                            stderr=err, start_new_session=True, text=stdout is not None)
    if source is None:
        source = StdoutReady(proc.stdout)
    tree = Tree(proc.pid, ctx.own_pids())
    x = ctx.env.x
    window = mapped = ready = focus = None
    next_scan = 0.0
    deadline = t0 + ctx.start_timeout
    try:
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_scan:
                tree.scan()
                next_scan = now + 0.02
            if window is None:
                window = x.viewable_window_of(set(tree.members))
                if window is not None:
                    mapped = now
            if ready is None:
                ready = source.ready_at()
            if window is not None and ready is not None:
                break
            if proc.poll() is not None:
                break
            time.sleep(0.002)
        if mapped is not None:
            figures["mapped_ms"] = (mapped - t0) * 1000
        if ready is not None:
            figures["ready_ms"] = (ready - t0) * 1000
        if window is None or ready is None:
            log(f"  {name}: " + ("exited early" if proc.poll() is not None else "timed out") +
                f" (window {'seen' if window else 'not seen'}, page {'ready' if ready else 'not ready'});"
                f" see {run_dir / 'stderr.log'}")
            return figures, None, None

        idle(tree, ready + ctx.settle)
        # As a user leaves it all day: working in another window beside it. Only
        # now, since a program may bring itself to the front during its start-up.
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

        # CPU of the whole tree, with the page's clock ticking and nothing else going on.
        before = {pid: st[3] for pid, st in live.items()}
        last = dict(before)
        x_before = ctx.env.xserver_cpu()
        c0 = time.monotonic()
        while time.monotonic() < c0 + ctx.cpu_window:
            time.sleep(min(1.0, max(0.0, c0 + ctx.cpu_window - time.monotonic())))
            tree.scan()
            for pid, st in tree.alive().items():
                last[pid] = st[3]
        elapsed = time.monotonic() - c0
        x_after = ctx.env.xserver_cpu()
        used = 0
        for pid, ticks in last.items():
            used += ticks - before.get(pid, 0)
            if pid in detail:
                detail[pid]["cpu_ticks"] = ticks - before.get(pid, 0)
        figures["cpu_pct"] = used / CLK_TCK / elapsed * 100
        if x_before is not None and x_after is not None:
            figures["xserver_cpu_pct"] = (x_after - x_before) / CLK_TCK / elapsed * 100

        figures["gone_ms"] = close(x, window, tree, proc)
        calls = source.calls_since(t0) if isinstance(source, ServiceProxy) else []
        return figures, foreign, {"processes": list(detail.values()), "service_calls": calls}
    finally:
        if focus is not None:
            focus.kill()
            focus.wait()
        if tree.alive():
            tree.kill()
        proc.wait()
        tree.reap()
        err.close()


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
    for path in ([program] if "program" in needed else []) + ([service] if needed - {"bare-never", "bare-default"} else []):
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
    titles = {name: title for name, title, _ in SUBJECTS}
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
    lines.append(" " * width + "÷ csupasz (never)".ljust(col) + "÷ Chromium".ljust(col))
    ratios = {}

    def ratio(key, other):
        if other not in results or "program" not in results:
            return None
        a, b = results["program"]["summary"][key], results[other]["summary"][key]
        if a is None or b is None or b["median"] == 0:
            return None
        return a["median"] / b["median"]

    for key, label, _unit, _digits in FIGURES:
        if key == "xserver_cpu_pct":
            continue
        r_bare, r_chrome = ratio(key, "bare-never"), ratio(key, "chromium")
        ratios[key] = {"bare-never": r_bare, "chromium": r_chrome}
        limits = TARGETS.get(key, (None, None))
        cells = []
        for other, value, limit in (("bare-never", r_bare, limits[0]), ("chromium", r_chrome, limits[1])):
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
    if "program" in results:
        for key, limit in ABSOLUTE_TARGETS.items():
            s = results["program"]["summary"][key]
            label = next(lbl for k, lbl, *_ in FIGURES if k == key)
            unit = next(u for k, _l, u, _d in FIGURES if k == key)
            value = None if s is None else s["median"]
            mark = "—" if value is None else ("ok" if value <= limit else "NEM")
            lines.append(f"  cél: {label} ≤ {limit:g} {unit}: {fmt(value, 2)} {unit} {mark}")
    print("\n".join(lines), flush=True)
    return ratios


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
                        help="one run each with short waits: checks that every figure is produced")
    parser.add_argument("--build", type=Path,
                        help="the program's build folder (default: $TARUSS_BUILD_DIR, else build-bench, "
                             "configured and built here)")
    parser.add_argument("--subjects", default=",".join(name for name, *_ in SUBJECTS),
                        help="comma-separated subset of: " + ", ".join(name for name, *_ in SUBJECTS))
    parser.add_argument("--json", type=Path, help="also write every run's figures to this file")
    parser.add_argument("--cpu-seconds", type=float, default=20.0,
                        help="length of the idle CPU window (default 20)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder (every run's home and error output) for a closer look")
    args = parser.parse_args()

    wanted = [s for s in SUBJECTS if s[0] in args.subjects.split(",")]
    runs = 1 if args.quick else args.runs
    ctx = Context()
    ctx.settle = 2.0 if args.quick else 10.0
    ctx.cpu_window = 3.0 if args.quick else args.cpu_seconds
    ctx.start_timeout = 60.0
    ctx.device_uuid = str(uuid.uuid4())

    env_build = os.environ.get("TARUSS_BUILD_DIR")
    build = (args.build or (Path(env_build) if env_build else ROOT / "build-bench")).resolve()
    own = args.build is None and not env_build
    needed = {name for name, *_ in wanted}
    ctx.program, service_binary = prepare_build(build, own, needed)
    ctx.app_id = cache_value(build, "TARUSS_APP_ID") or "hu.taruss.idomero"
    ctx.page_dir = build / "manifest" / "page-dist"

    set_child_subreaper()
    work = Path(tempfile.mkdtemp(prefix="taruss-bench-"))
    service = env = None
    try:
        ctx.bare = build_bare(work)
        env = ctx.env = Environment(work)
        ctx.pages = PageServer(ctx.page_dir)
        with open(work / "service.log", "wb") as service_log:
            if needed - {"bare-never", "bare-default"}:
                service = ctx.service = Service(service_binary, work, ctx.pages.origin, service_log)
                ctx.proxy = ServiceProxy(service.port)
            log(f"kijelző {env.display}; {runs} futás alanyonként; munkamappa {work}")
            results = {name: {"runs": [], "foreign": [], "details": []} for name, *_ in wanted}
            for i in range(runs):
                # Each round starts with another subject, so that none always runs
                # right after the same neighbour's shutdown.
                for name, _title, start in wanted[i % len(wanted):] + wanted[:i % len(wanted)]:
                    if service:
                        service.ensure_running_measurement(ctx.device_uuid)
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

        notes = []
        for name, data in results.items():
            data["summary"] = {}
            for key, *_ in FIGURES:
                values = [run[key] for run in data["runs"]]
                if key == "pss_mb":
                    clean = [v for v, foreign in zip(values, data["foreign"]) if foreign == []]
                    shared = len([f for f in data["foreign"] if f])
                    if shared:
                        notes.append(f"{name}: {shared} futás alatt ugyanennek a web-motornak más folyamata is futott a gépen; "
                                     f"a PSS ezekből nem számít" +
                                     ("" if clean else " — tiszta futás nem volt, a PSS ezért alacsony"))
                    values = clean or values
                data["summary"][key] = summary(values)
                if key == "pss_mb" and data["summary"][key]:
                    data["summary"][key]["shared"] = not clean
        sz = sizes(ctx, work)
        ratios = report(results, sz, notes)
        if args.json:
            args.json.write_text(json.dumps({"results": results, "sizes": sz, "ratios": ratios,
                                             "runs": runs, "quick": args.quick}, indent=2))
    finally:
        if service:
            service.stop()
        if env:
            env.stop()
        if args.keep:
            log(f"munkamappa megtartva: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        log(f"bench: {error}")
        sys.exit(1)
