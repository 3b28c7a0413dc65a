#!/usr/bin/env bash
# Starts the Windows edition on Linux, for looking at it: the real
# taruss-idomero.exe under wine, in a wine prefix of its own, with the
# stand-in WebView2 runtime (tests/webview2-standin), its page in Debian's
# Chromium, against the local stand-in service on loopback. Prints the
# Chromium DevTools port (playwright's connectOverCDP attaches there);
# --cdp-port N fixes it. Ctrl+C, or closing the program's window, stops
# everything started here and deletes the prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cdp_port=0
while (($#)); do
  case $1 in
    --cdp-port) cdp_port=${2:?--cdp-port needs a port}; shift 2 ;;
    *) echo "usage: $0 [--cdp-port N]" >&2; exit 2 ;;
  esac
done

if [[ $(uname -m) != x86_64 ]]; then
  echo "A Windows-kiadás nem indítható: a wine csak x86-64 gépen futtatja a 64 bites Windows-programokat."
  exit 0
fi
if ! command -v dotnet >/dev/null; then
  echo "A Windows-kiadás nem indítható: nincs NuGet-kliens (dotnet) a WebView2 SDK letöltéséhez."
  exit 0
fi

scripts/install-deps.sh
source scripts/node-path.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target webview2-standin
cmake --preset local >/dev/null
cmake --build --preset local --target taruss-local-service

run_dir=$(mktemp -d)
started=()
cleanup() {
  ((${#started[@]})) && kill "${started[@]}" 2>/dev/null || true
  [[ -n ${prefix:-} ]] && WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Lines of a started process's log, waited for.
wait_line() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 600); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; return 1; }
    sleep 0.1
  done
  cat "$file" >&2
  return 1
}

if [[ -z ${DISPLAY:-} ]]; then
  echo "Nincs grafikus kijelző (DISPLAY): virtuális kijelzőt indítok (Xvfb + openbox); az ablakok nem látszanak a képernyőn."
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$run_dir/display" >"$run_dir/xvfb.log" 2>&1 &
  started+=($!)
  wait_line "$run_dir/display" . "${started[-1]}"
  export DISPLAY=":$(head -n1 "$run_dir/display")"
  openbox >"$run_dir/openbox.log" 2>&1 &
  started+=($!)
  echo "Virtuális kijelző: $DISPLAY"
fi

build-local/localservice/taruss-local-service serve --db "$run_dir/service.db" --port 0 \
  --allow-origin http://taruss.localhost >"$run_dir/service.log" 2>&1 &
started+=($!)
wait_line "$run_dir/service.log" "listening on" "${started[-1]}"
service=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$run_dir/service.log" | head -n1)
echo "Helyi szolgáltatás: $service"

prefix=$run_dir/prefix
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
wineboot --init >/dev/null 2>&1
# The program's settings point at the local service from the start.
users=$WINEPREFIX/drive_c/users
for user in "$users"/*; do
  if [[ -d $user/AppData/Roaming ]]; then
    mkdir -p "$user/AppData/Roaming/hu.taruss.idomero"
    printf '{"api_base_url": "%s/app/timer/api"}\n' "$service" >"$user/AppData/Roaming/hu.taruss.idomero/settings.json"
  fi
done

node tests/webview2-standin/driver.mjs --cdp-port "$cdp_port" >"$run_dir/driver.log" 2>&1 &
started+=($!)
driver_pid=${started[-1]}
wait_line "$run_dir/driver.log" "driver port" "$driver_pid"
driver_port=$(grep -o 'driver port [0-9]*' "$run_dir/driver.log" | cut -d' ' -f3)

TARUSS_WEBVIEW2_STANDIN=$driver_port wine build-windows/webview2-standin/taruss-idomero.exe &
program_pid=$!
started+=($program_pid)
wait_line "$run_dir/driver.log" "DevTools port" "$driver_pid"
echo "Chromium DevTools: $(grep -o 'DevTools port [0-9]*' "$run_dir/driver.log" | cut -d' ' -f3)"
echo "Bejelentkezés: demo@taruss.hu / demo1234. Leállítás: Ctrl+C."
wait "$program_pid" || true
