#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need
# (the Windows edition's cross compiler, GoogleTest's sources and wine among them).
# Runs apt-get only when something is missing; needs root (or sudo) then.
# Where the system's Node.js is older than the page's tools need (Debian 12
# ships 18), it adds one of the project's own under tools/node, from the npm
# registry; the page build and scripts/node-path.sh put it first in PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxss-dev
  libsodium-dev nlohmann-json3-dev libssl-dev
  libcpp-httplib-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev
  nodejs npm
  python3 dbus curl openssl libarchive-tools minisign
  xvfb openbox x11-utils xdotool imagemagick
  webkit2gtk-driver chromium
  clang-19 libclang-rt-19-dev
  g++-mingw-w64-x86-64-posix googletest wine nsis libgcrypt-mingw-w64-dev
  # The icon's renders and the Windows .ico (cmake/icons.cmake).
  librsvg2-bin icoutils
  # The launcher entry's, the metainfo's and the Debian package's checks.
  desktop-file-utils appstream lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine with its own node (e.g. from nodesource) keeps it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "Telepítendő csomagok: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# Vite and Vitest need Node.js 20.19 or later.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  if [[ ! -x $root/tools/node/node_modules/.bin/node ]]; then
    [[ $(uname -m) == x86_64 ]] || { echo "A Node.js $(node --version) túl régi, és csak x86_64-re van saját: telepíts Node.js 20.19 vagy újabb változatot." >&2; exit 1; }
    echo "A rendszer Node.js-e ($(node --version)) túl régi; saját Node.js kerül a tools/node mappába."
    npm ci --prefix "$root/tools/node" --no-audit --no-fund --loglevel=error
  fi
fi
