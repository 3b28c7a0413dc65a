"""The builds: the program's (configured here when it is the benchmark's
own), the bare window's, and the sizes of what they made."""

import gzip
import subprocess
import urllib.parse

from .context import BENCH, ROOT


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


def prepare_build(build, own, program_needed, service_needed):
    """The program and the local service of `build`, built first when the
    folder is the benchmark's own; refused when its service addresses are not
    on loopback."""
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
    for path in ([program] if program_needed else []) + ([service] if service_needed else []):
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
