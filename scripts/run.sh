#!/usr/bin/env bash
# Sets everything up and starts the program against the local stand-in
# service on loopback, so it works without the real service.
# Its settings and data live in .run/ beside the sources, not in your own
# configuration folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake --preset local >/dev/null
# Only what runs here: the program and the local service, not the test suites.
cmake --build --preset local --target taruss-idomero taruss-local-service

port=8787  # the local preset points the program here
run_dir=$root/.run
mkdir -p "$run_dir/config" "$run_dir/data"

# Everything started here ends with the script (Ctrl+C, or the program's end).
started=()
cleanup() { ((${#started[@]})) && kill "${started[@]}" 2>/dev/null || true; }
trap cleanup EXIT

# Without a display (a fresh server, SSH, a container) a virtual one is started:
# Xvfb with openbox, both installed by scripts/install-deps.sh above.
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "Nincs grafikus kijelző (DISPLAY): virtuális kijelzőt indítok (Xvfb + openbox); az ablak nem látszik a képernyőn."
  : >"$run_dir/display"
  # Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$run_dir/display" >"$run_dir/xvfb.log" 2>&1 &
  started+=($!)
  for _ in $(seq 100); do
    [[ -s $run_dir/display ]] && break
    kill -0 "${started[-1]}" 2>/dev/null || { cat "$run_dir/xvfb.log" >&2; exit 1; }
    sleep 0.1
  done
  [[ -s $run_dir/display ]] || { echo "Az Xvfb nem indult el." >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$run_dir/display")"
  openbox >"$run_dir/openbox.log" 2>&1 &
  started+=($!)
  echo "Virtuális kijelző: $DISPLAY"
fi

build-local/localservice/taruss-local-service serve --db "$run_dir/service.db" --port "$port" >"$run_dir/service.log" 2>&1 &
service_pid=$!
started+=($service_pid)
for _ in $(seq 100); do
  grep -q "listening on" "$run_dir/service.log" 2>/dev/null && break
  if ! kill -0 $service_pid 2>/dev/null; then
    cat "$run_dir/service.log" >&2
    # The program is built to reach the service on this port and no other.
    if grep -q "port nem foglalható le" "$run_dir/service.log"; then
      echo "A $port-es port foglalt: fut már egy scripts/run.sh vagy más program rajta. Állítsd le, majd indítsd újra." >&2
    fi
    exit 1
  fi
  sleep 0.1
done
cat "$run_dir/service.log"

XDG_CONFIG_HOME=$run_dir/config XDG_DATA_HOME=$run_dir/data build-local/src/taruss-idomero
