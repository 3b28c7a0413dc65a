#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suites (ctest), the page's
# unit tests (Vitest), the page in Debian's Chromium and the real program
# window under Xvfb with openbox (node's test runner).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

scripts/install-deps.sh
source scripts/node-path.sh

build=$root/build-testing
mkdir -p "$build"
# Throw-away CA and update signing key of the testing build, made here, never committed.
[[ -f $build/test-ca/ca.pem ]] || scripts/make-test-ca.sh "$build/test-ca" >/dev/null
if [[ ! -f $build/update-key/key.pub ]]; then
  mkdir -p "$build/update-key"
  minisign -G -W -f -p "$build/update-key/key.pub" -s "$build/update-key/key.sec" >/dev/null
fi
cmake --preset testing -DTARUSS_TEST_CA_FILE="$build/test-ca/ca.pem" \
  -DTARUSS_UPDATE_PUBKEY="$(base64 -w0 "$build/update-key/key.pub")" >/dev/null
cmake --build --preset testing
# An older build of the same program, for the end-to-end self-update.
tests/fixtures/e2e/build-old.sh "$build" >/dev/null
# The real assistant CLI, for the readiness parsers' live tests (they skip without it).
[[ -x $build/claude-cli/node_modules/@anthropic-ai/claude-code-linux-x64/claude ]] ||
  tests/fixtures/agent/install-claude-cli.sh "$build" >/dev/null 2>&1 ||
  echo "Az asszisztens CLI nem települt; az élő CLI-tesztek kimaradnak."

# One virtual display with a window manager for everything that opens a window.
display_num=${TARUSS_TEST_DISPLAY:-93}
Xvfb ":$display_num" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() { kill "${wm_pid:-}" "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
export DISPLAY=":$display_num"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

export TARUSS_BUILD_DIR=$build TARUSS_SOURCE_DIR=$root
status=0
run() { echo "==> $*"; "$@" || status=1; }

run ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# ---- The Windows edition ----------------------------------------------------
# Cross-built with mingw-w64: the program, its NSIS setup.exe (which the
# installer test below installs under wine) and the test programs. These run
# under wine in a prefix made for this run alone (about 700 MB) and deleted
# after; the signature tests there start the build machine's minisign. One
# persistent wineserver serves every test program; with winedbg off a
# crashing test fails instead of waiting in the debugger (or exiting 0).
windows_tests() {
  # The WebView2 SDK comes through the NuGet client, which Debian does not
  # package: a machine without the .NET SDK builds and tests the Linux edition.
  if ! command -v dotnet >/dev/null; then
    echo "A Windows-kiadás kimarad: nincs NuGet-kliens (dotnet) a WebView2 SDK letöltéséhez."
    return 0
  fi
  cmake --preset windows >/dev/null || return 1
  cmake --build --preset windows || return 1
  if [[ $(uname -m) != x86_64 ]]; then
    echo "A Windows-tesztek kimaradnak: a wine csak x86-64 gépen futtatja a 64 bites Windows-programokat."
    return 0
  fi
  local prefix rc=0
  prefix=$(mktemp -d)
  (
    # On the test display: wine creates no window (the Win32 window's tests)
    # without a display driver.
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
    wineboot --init >/dev/null 2>&1 || exit 1
    wineserver -p >/dev/null 2>&1
    ctest --test-dir "$root/build-windows" --output-on-failure -j "$jobs" --timeout 600
    rc=$?
    wineserver -k
    exit $rc
  ) || rc=1
  rm -rf "$prefix"
  return $rc
}
run windows_tests
run npm --prefix page test --silent
browser_tests=(page/tests/browser/*.test.mjs)
[[ -e ${browser_tests[0]} ]] && run node --test --test-concurrency=4 "${browser_tests[@]}"
window_tests=(tests/e2e/*.test.mjs)
[[ -e ${window_tests[0]} ]] && run node --test --test-concurrency=1 "${window_tests[@]}"

# ---- Sanitizers and fuzzing -------------------------------------------------
# The whole C++ suite again under AddressSanitizer with UndefinedBehaviorSanitizer
# and under ThreadSanitizer, the real-window tests under AddressSanitizer (under
# ThreadSanitizer GTK's and WebKit's own uninstrumented threads report from
# within themselves), then a short run of every fuzz target. Each process of a
# sanitizer build writes its reports into <build>/sanitizer-reports; any report
# there, or an UndefinedBehaviorSanitizer line in the output, fails the run.
sanitizer_build() {
  cmake --preset "$1" -DTARUSS_TEST_CA_FILE="$build/test-ca/ca.pem" \
    -DTARUSS_UPDATE_PUBKEY="$(base64 -w0 "$build/update-key/key.pub")" >/dev/null
  cmake --build --preset "$1"
  rm -rf "$root/build-$1/sanitizer-reports"
  mkdir -p "$root/build-$1/sanitizer-reports"
}
sanitizer_reports() {
  local dir=$root/build-$1/sanitizer-reports
  local found=("$dir"/*)
  if [[ -e ${found[0]} ]]; then
    echo "==> sanitizer reports ($1):"
    cat "${found[@]}"
    status=1
  fi
  if grep -h ": runtime error: " "$root/build-$1"/*-output.log; then status=1; fi
}
cli=$build/claude-cli/node_modules/@anthropic-ai/claude-code-linux-x64/claude
[[ -x $cli ]] && export TARUSS_CLAUDE_CLI=$cli
for preset in asan tsan; do
  sanitizer_build "$preset"
  run ctest --test-dir "$root/build-$preset" --output-on-failure -j "$jobs" --timeout 900 \
    --output-log "$root/build-$preset/ctest-output.log"
done
# The self-update test needs an older build beside the testing one, the
# benchmark is no measure under a sanitizer, and the Windows installer's test
# runs no program of this build.
asan_window_tests=()
for t in "${window_tests[@]}"; do
  [[ -e $t && $t != */update.test.mjs && $t != */bench-* && $t != */windows-* ]] && asan_window_tests+=("$t")
done
if ((${#asan_window_tests[@]})); then
  echo "==> node --test (AddressSanitizer build) ${asan_window_tests[*]}"
  TARUSS_BUILD_DIR=$root/build-asan node --test --test-concurrency=1 "${asan_window_tests[@]}" \
    >"$root/build-asan/window-output.log" 2>&1 || { cat "$root/build-asan/window-output.log"; status=1; }
fi
sanitizer_reports asan
sanitizer_reports tsan
fuzz_work=$(mktemp -d)
run env TARUSS_FUZZ_RUNS=20000 TARUSS_FUZZ_WORK="$fuzz_work" scripts/fuzz.sh
rm -rf "$fuzz_work"

if ((status)); then echo "NÉHÁNY TESZT NEM SIKERÜLT"; else echo "Minden teszt sikeres."; fi
exit $status
