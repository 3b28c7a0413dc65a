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
cmake --build --preset local

port=8787  # the local preset points the program here
run_dir=$root/.run
mkdir -p "$run_dir/config" "$run_dir/data"

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "Nincs grafikus kijelző (DISPLAY). Virtuális kijelzőn: xvfb-run -a scripts/run.sh" >&2
fi

build-local/localservice/taruss-local-service serve --db "$run_dir/service.db" --port "$port" >"$run_dir/service.log" 2>&1 &
service_pid=$!
trap 'kill $service_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "listening on" "$run_dir/service.log" 2>/dev/null && break
  kill -0 $service_pid 2>/dev/null || { cat "$run_dir/service.log" >&2; exit 1; }
  sleep 0.1
done
cat "$run_dir/service.log"

XDG_CONFIG_HOME=$run_dir/config XDG_DATA_HOME=$run_dir/data build-local/src/taruss-idomero
