#!/usr/bin/env bash
# Sets everything up and runs the tests, all of them or one stage:
#
#   scripts/test.sh [all]      every stage below, in this order (the CI's run)
#   scripts/test.sh fast       the build, the C++ suites (ctest), the benchmark's
#                              own unit tests, the page's unit tests (Vitest) and
#                              the page in Debian's Chromium
#   scripts/test.sh window     the real program window under Xvfb with openbox
#                              (tests/e2e/*.test.mjs but windows-*)
#   scripts/test.sh windows    the Windows edition: its ctest under wine and
#                              tests/e2e/windows-*.test.mjs
#   scripts/test.sh sanitizers the C++ suites under AddressSanitizer and
#                              ThreadSanitizer, the window tests under ASan
#   scripts/test.sh fuzz       a short run of every fuzz target
#
# Each stage sets up only what it needs; the closing line says whether all passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

stage=${1:-all}
case $stage in
  all | fast | window | windows | sanitizers | fuzz) ;;
  *)
    echo "Használat: scripts/test.sh [all|fast|window|windows|sanitizers|fuzz]" >&2
    exit 2
    ;;
esac
wants() { [[ $stage == all || $stage == "$1" ]]; }

scripts/install-deps.sh
source scripts/node-path.sh

build=$root/build-testing
export TARUSS_BUILD_DIR=$build TARUSS_SOURCE_DIR=$root
status=0
run() { echo "==> $*"; "$@" || status=1; }

# Throw-away CA and update signing key of the testing builds, made here, never committed.
test_keys() {
  mkdir -p "$build"
  [[ -f $build/test-ca/ca.pem ]] || scripts/make-test-ca.sh "$build/test-ca" >/dev/null
  if [[ ! -f $build/update-key/key.pub ]]; then
    mkdir -p "$build/update-key"
    minisign -G -W -f -p "$build/update-key/key.pub" -s "$build/update-key/key.sec" >/dev/null
  fi
}
# Configures and builds a preset that carries the test CA and update key.
keyed_build() {
  cmake --preset "$1" -DTARUSS_TEST_CA_FILE="$build/test-ca/ca.pem" \
    -DTARUSS_UPDATE_PUBKEY="$(base64 -w0 "$build/update-key/key.pub")" >/dev/null
  cmake --build --preset "$1"
}
testing_built=
testing_build() {
  [[ -n $testing_built ]] && return 0
  test_keys
  keyed_build testing
  testing_built=1
}
# The real assistant CLI, for the readiness parsers' live tests (they skip without it).
cli=$build/claude-cli/node_modules/@anthropic-ai/claude-code-linux-x64/claude
agent_cli() {
  [[ -x $cli ]] ||
    tests/fixtures/agent/install-claude-cli.sh "$build" >/dev/null 2>&1 ||
    echo "Az asszisztens CLI nem települt; az élő CLI-tesztek kimaradnak."
  if [[ -x $cli ]]; then export TARUSS_CLAUDE_CLI=$cli; fi
}

# One virtual display with a window manager, started by the first stage that
# opens a window and shared by the rest.
xvfb_pid= wm_pid=
cleanup() { kill ${wm_pid:+"$wm_pid"} ${xvfb_pid:+"$xvfb_pid"} 2>/dev/null || true; }
trap cleanup EXIT
test_display() {
  [[ -n $xvfb_pid ]] && return 0
  local display_num=${TARUSS_TEST_DISPLAY:-93}
  Xvfb ":$display_num" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$display_num"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.5
}

# The end-to-end drivers: windows-*.test.mjs run the Windows edition under
# wine, the others the real Linux window.
window_tests=() windows_e2e_tests=()
for t in tests/e2e/*.test.mjs; do
  [[ -e $t ]] || continue
  if [[ $(basename "$t") == windows-* ]]; then windows_e2e_tests+=("$t"); else window_tests+=("$t"); fi
done

# ---- fast: the build, ctest, the benchmark's helpers, the page --------------
# None of these opens a window: the C++ suites need no display, the page's
# Chromium runs headless.
if wants fast; then
  testing_build
  agent_cli
  run ctest --preset testing -j "$jobs"
  # unittest reports on stderr; its summary is not this script's closing line.
  run python3 -m unittest discover --start-directory bench/tests --top-level-directory bench
  run npm --prefix page test --silent
  browser_tests=(page/tests/browser/*.test.mjs)
  [[ -e ${browser_tests[0]} ]] && run node --test --test-concurrency=4 "${browser_tests[@]}"
fi

# ---- window: the real program window ----------------------------------------
if wants window; then
  testing_build
  # An older build of the same program, for the end-to-end self-update.
  tests/fixtures/e2e/build-old.sh "$build" >/dev/null
  test_display
  ((${#window_tests[@]})) && run node --test --test-concurrency=1 "${window_tests[@]}"
fi

# ---- windows: the Windows edition -------------------------------------------
# Cross-built with mingw-w64: the program, its NSIS setup.exe (which the
# installer test installs under wine) and the test programs. These run
# under wine in a prefix made for this run alone (about 700 MB) and deleted
# after; the signature tests there start the build machine's minisign. One
# persistent wineserver serves every test program; with winedbg off a
# crashing test fails instead of waiting in the debugger (or exiting 0).
windows_ctest() {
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
    ctest --preset windows -j "$jobs"
    rc=$?
    wineserver -k
    exit $rc
  ) || rc=1
  rm -rf "$prefix"
  return $rc
}
if wants windows; then
  # The end-to-end drivers find the stand-in service in the testing build.
  testing_build
  test_display
  run windows_ctest
  ((${#windows_e2e_tests[@]})) && run node --test --test-concurrency=1 "${windows_e2e_tests[@]}"
fi

# ---- sanitizers -------------------------------------------------------------
# The whole C++ suite again under AddressSanitizer with UndefinedBehaviorSanitizer
# and under ThreadSanitizer, the real-window tests under AddressSanitizer (under
# ThreadSanitizer GTK's and WebKit's own uninstrumented threads report from
# within themselves). Each process of a sanitizer build writes its reports
# into <build>/sanitizer-reports; any report there, or an
# UndefinedBehaviorSanitizer line in the output, fails the run.
sanitizer_build() {
  keyed_build "$1"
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
if wants sanitizers; then
  test_keys
  agent_cli
  for preset in asan tsan; do
    sanitizer_build "$preset"
    run ctest --preset "$preset" -j "$jobs" --output-log "$root/build-$preset/ctest-output.log"
  done
  # The self-update test needs an older build beside the testing one, the
  # benchmark is no measure under a sanitizer, and the Debian package test
  # builds and installs the release build, not this one.
  asan_window_tests=()
  for t in "${window_tests[@]}"; do
    [[ $t != */update.test.mjs && $t != */bench-* && $t != */desktop-package.test.mjs ]] && asan_window_tests+=("$t")
  done
  if ((${#asan_window_tests[@]})); then
    test_display
    echo "==> node --test (AddressSanitizer build) ${asan_window_tests[*]}"
    TARUSS_BUILD_DIR=$root/build-asan node --test --test-concurrency=1 "${asan_window_tests[@]}" \
      >"$root/build-asan/window-output.log" 2>&1 || { cat "$root/build-asan/window-output.log"; status=1; }
  fi
  sanitizer_reports asan
  sanitizer_reports tsan
fi

# ---- fuzz -------------------------------------------------------------------
if wants fuzz; then
  fuzz_work=$(mktemp -d)
  run env TARUSS_FUZZ_RUNS=20000 TARUSS_FUZZ_WORK="$fuzz_work" scripts/fuzz.sh
  rm -rf "$fuzz_work"
fi

if ((status)); then echo "NÉHÁNY TESZT NEM SIKERÜLT"; else echo "Minden teszt sikeres."; fi
exit $status
