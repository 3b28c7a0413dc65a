"""What every part of a benchmark run shares: where the sources are, the
log, a fresh home for each process started, and the run's context."""

import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent.parent
BENCH = ROOT / "bench"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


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


@dataclass
class Context:
    """The run's timings and identity, then what it starts: the display
    (xfocus.Environment), the page server, the local service and its proxy
    (servers), the program and the bare window (builds)."""

    settle: float
    focus_settle: float
    cpu_window: float
    device_uuid: str
    start_timeout: float = 60.0
    program: Path | None = None
    app_id: str = "hu.taruss.idomero"
    page_dir: Path | None = None
    bare: Path | None = None
    env: Any = None
    pages: Any = None
    service: Any = None
    proxy: Any = None

    def own_pids(self):
        """The benchmark's own children (display, bus, service), never part of a subject's tree."""
        pids = {p.pid for p in self.env.procs}
        if self.service:
            pids.add(self.service.proc.pid)
        return pids
