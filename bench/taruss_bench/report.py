"""The report: each figure's median and spread, the program's ratios to the
other subjects with their targets, and the absolute targets."""

import os
import statistics
import subprocess
from pathlib import Path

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


def summarise(results):
    """Adds each subject's summary of every figure to `results`; returns the
    notes on runs left out. A PSS taken while another process of the same web
    engine ran shares pages with it and counts only when no clean run exists
    (then marked shared)."""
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
    return notes


def report(results, sz, notes, titles):
    """The tables as text, and the ratios; `titles` names the subjects in print order."""
    names = [name for name in titles if name in results]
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
    for (subject, key), limit in ABSOLUTE_TARGETS.items():
        if subject not in results:
            continue
        s = results[subject]["summary"][key]
        label = next(lbl for k, lbl, *_ in FIGURES if k == key)
        unit = next(u for k, _l, u, _d in FIGURES if k == key)
        value = None if s is None else s["median"]
        mark = "—" if value is None else ("ok" if value <= limit else "NEM")
        lines.append(f"  cél: {titles[subject]}, {label} ≤ {limit:g} {unit}: {fmt(value, 2)} {unit} {mark}")
    return "\n".join(lines), ratios


def machine():
    """What a reader of a results file needs to compare it with another: the
    machine, the system and the engines' versions."""
    facts = [f"{os.cpu_count()} mag"]
    try:
        kb = next(int(line.split()[1]) for line in Path("/proc/meminfo").read_text().splitlines()
                  if line.startswith("MemTotal:"))
        facts.append(f"{kb / 1024 / 1024:.0f} GB")
    except (OSError, StopIteration):
        pass
    try:
        facts.append("Debian " + Path("/etc/debian_version").read_text().strip())
    except OSError:
        pass
    for label, argv in (("WebKitGTK", ["pkg-config", "--modversion", "webkit2gtk-4.1"]),
                        ("Chromium", ["chromium", "--version"])):
        try:
            words = subprocess.run(argv, capture_output=True, text=True, timeout=10).stdout.split()
        except (OSError, subprocess.TimeoutExpired):
            continue
        # "2.50.6", or "Chromium 156.0.… built on Debian …": the first word that is a version.
        version = next((w for w in words if w[:1].isdigit()), None)
        if version:
            facts.append(f"{label} {version}")
    return ", ".join(facts)


def results_path(folder, quick, soak_only, now):
    """A new file in bench/results/, named by the run's date and time: sorted by
    name, the newest comes last (`ls -r` lists it first)."""
    kind = "gyors" if quick else "kitartas" if soak_only else "futas"
    return folder / f"{now:%Y-%m-%d-%H%M}-{kind}.md"


def write_results(path, command, now, machine_facts, texts, plot):
    """The run's report as a results file; an existing file is never overwritten."""
    head = [f"# {now:%Y-%m-%d %H:%M}", "", f"`{command}`", "", machine_facts + ".", ""]
    body = ["```", *(text.strip("\n") for text in texts), "```", ""]
    if plot:
        body += [f"![A program memóriája]({plot.name})", ""]
    with open(path, "x") as f:
        f.write("\n".join(head + body))
