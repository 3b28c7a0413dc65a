"""X and focus: the display with its window manager and session bus, the
few X requests the benchmark makes, and moving the focus as a user does."""

import ctypes
import os
import signal
import subprocess
import time
from pathlib import Path

from .context import fresh_home, log
from .procfs import all_pids, read_stat, reap_child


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
