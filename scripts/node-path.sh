# Sourced by the scripts that run the page's tools: the project's own Node.js
# (installed by scripts/install-deps.sh where the system's is too old) first.
if [[ -x $root/tools/node/node_modules/.bin/node ]]; then
  export PATH=$root/tools/node/node_modules/.bin:$PATH
fi
