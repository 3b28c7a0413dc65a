"""Processes and /proc: a subject's whole process tree, its memory and CPU,
and the other processes of the same web engine that share its pages."""

import ctypes
import ctypes.util
import os
import signal
import time
from pathlib import Path

CLK_TCK = os.sysconf("SC_CLK_TCK")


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


def idle(tree, until):
    while time.monotonic() < until:
        time.sleep(min(0.5, max(0.0, until - time.monotonic())))
        tree.scan()


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None
