"""The subjects: how each is started, and one run of one subject timed and measured."""

import json
import os
import subprocess
import threading
import time
from pathlib import Path

from .context import BENCH, fresh_home, log
from .procfs import CLK_TCK, Tree, foreign_web_engines, idle, memory_kb, process_name
from .report import FIGURES
from .servers import ServiceProxy
from .xfocus import activate, close, focus_elsewhere

CHROMIUM = "/usr/bin/chromium"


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
