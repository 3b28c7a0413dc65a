#!/usr/bin/env python3
"""Start-up, memory and CPU of the program, side by side with a bare
GTK 3 + WebKitGTK window (the limit of the design) and Debian's Chromium in
app mode (the peer users compare it with); and a working day of the program.

    python3 bench/run.py [--runs N] [--quick] [--build DIR] [--json FILE] [--results]
    python3 bench/run.py --soak [MINUTES] [--plot FILE] [--results]

Everything is measured from outside with /proc and the X server: under Xvfb
with openbox (started here when DISPLAY is not set), N runs of each subject,
interleaved so that drift on a shared machine hits every subject alike.
Only loopback addresses are used; the program's build must point its fixed
service addresses at loopback (the default build folder build-bench is
configured so). The parts are in bench/taruss_bench/; bench/README.md says
what is measured and how, bench/results/ holds one file per run.
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import uuid
from datetime import datetime
from pathlib import Path

from taruss_bench.builds import build_bare, cache_value, prepare_build, sizes
from taruss_bench.context import BENCH, ROOT, Context, log
from taruss_bench.procfs import set_child_subreaper
from taruss_bench.report import FIGURES, fmt, machine, report, results_path, summarise, write_results
from taruss_bench.servers import PageServer, Service, ServiceProxy
from taruss_bench.soak import soak, soak_plot, soak_report
from taruss_bench.subjects import BARE_SUBJECTS, DEFAULT_SUBJECTS, PROGRAM_SUBJECTS, SUBJECTS, measure
from taruss_bench.xfocus import Environment


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each subject (default 5)")
    parser.add_argument("--quick", action="store_true",
                        help="one run each with short waits and a one-minute soak: checks that every figure is produced")
    parser.add_argument("--soak", type=float, nargs="?", const=60.0, metavar="MINUTES",
                        help="instead of the subjects: the program for MINUTES (default 60) with a measurement "
                             "running, memory sampled every minute")
    parser.add_argument("--plot", type=Path, help="where the soak writes its SVG plot (default: beside the results "
                                                  "file with --results, else soak.svg in the work folder, kept)")
    parser.add_argument("--build", type=Path,
                        help="the program's build folder (default: $TARUSS_BUILD_DIR, else build-bench, "
                             "configured and built here)")
    parser.add_argument("--subjects", default=",".join(DEFAULT_SUBJECTS),
                        help="comma-separated subset of: " + ", ".join(name for name, *_ in SUBJECTS) +
                             " (default: all but bare-default)")
    parser.add_argument("--json", type=Path, help="also write every run's figures to this file")
    parser.add_argument("--cpu-seconds", type=float, default=20.0,
                        help="length of each CPU window, focused and not (default 20)")
    parser.add_argument("--results", action="store_true",
                        help="also write the report into a new file in bench/results/ (the soak's plot beside it)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder (every run's home and error output) for a closer look")
    args = parser.parse_args()

    wanted = [] if args.soak and not args.quick else [s for s in SUBJECTS if s[0] in args.subjects.split(",")]
    soak_minutes = 1.0 if args.quick else args.soak
    runs = 1 if args.quick else args.runs
    ctx = Context(settle=2.0 if args.quick else 10.0, focus_settle=0.5 if args.quick else 2.0,
                  cpu_window=3.0 if args.quick else args.cpu_seconds, device_uuid=str(uuid.uuid4()))
    now = datetime.now()
    results_file = results_path(BENCH / "results", args.quick, not wanted, now) if args.results else None
    if results_file and results_file.exists():
        raise RuntimeError(f"{results_file} exists already")

    env_build = os.environ.get("TARUSS_BUILD_DIR")
    build = (args.build or (Path(env_build) if env_build else ROOT / "build-bench")).resolve()
    own = args.build is None and not env_build
    needed = {name for name, *_ in wanted} | ({"program"} if soak_minutes else set())
    ctx.program, service_binary = prepare_build(build, own, bool(needed & PROGRAM_SUBJECTS),
                                                bool(needed - BARE_SUBJECTS))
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

        texts = []
        if wanted:
            notes = summarise(results)
            sz = sizes(ctx, work)
            text, ratios = report(results, sz, notes, {name: title for name, title, *_ in SUBJECTS})
            print(text, flush=True)
            texts.append(text)
            out.update(results=results, sizes=sz, ratios=ratios)
        if soak_minutes:
            plot = args.plot or (results_file.with_suffix(".svg") if results_file else work / "soak.svg")
            soak_plot(soaked, plot)
            text = soak_report(soaked, plot)
            print(text, flush=True)
            texts.append(text)
            out["soak"] = dict(soaked, plot=str(plot))
        if args.json:
            args.json.write_text(json.dumps(out, indent=2))
        if results_file:
            command = shlex.join(["python3", "bench/run.py", *sys.argv[1:]])
            write_results(results_file, command, now, machine(), texts, plot if soak_minutes else None)
            log(f"eredményfájl: {results_file}")
    finally:
        if service:
            service.stop()
        if env:
            env.stop()
        if args.keep or (soak_minutes and not args.plot and not results_file):
            log(f"munkamappa megtartva: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        log(f"bench: {error}")
        sys.exit(1)
