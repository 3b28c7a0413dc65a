"""A working day: the program signed in and measuring for minutes or hours,
its memory sampled, the growth per hour fitted, and the plot."""

import statistics
import time

from .context import log
from .procfs import CLK_TCK, exe_name, foreign_web_engines, idle, smaps_rollup
from .report import fmt
from .subjects import Started, start_program
from .xfocus import close, focus_elsewhere

# A working day: growth of memory per hour after the first minutes, at most.
SOAK_GROWTH_LIMIT_MB_H = 0.5
SOAK_WARMUP_S = 300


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


def soak_growth(samples):
    """(warm-up seconds, growth per hour of each memory figure, samples left
    out of PSS and USS as shared) of a soak's samples."""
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
    return warmup, growth, len(later) - len(clean)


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
    warmup, growth, shared_samples = soak_growth(samples)
    cpu = [x["cpu_pct"] for x in samples if "cpu_pct" in x]
    endpoints = {}
    for _t, method, endpoint, _status in calls:
        if method != "OPTIONS":  # the preflights, one before nearly every call
            endpoints[endpoint] = endpoints.get(endpoint, 0) + 1
    return {"minutes": minutes, "every_s": every, "warmup_s": warmup, "samples": samples, "growth_mb_h": growth,
            "shared_samples": shared_samples,
            "cpu_pct": statistics.mean(cpu) if cpu else None, "service_calls": endpoints}


def soak_report(result, plot):
    """The soak's figures and growth as text."""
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
    return "\n".join(lines)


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
