#!/usr/bin/env bash
# The network simulation (make netsim): installs the test tools it needs (bridge, namespaces,
# delay, loss, partitions, the picture) and runs tools/netsim/netsim.py as root.
set -euo pipefail
build=${1:-build}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
[ "${build#/}" != "$build" ] || build="$top/$build"
[ "$(id -u)" = 0 ] || { echo "netsim: needs root (network namespaces and a bridge)" >&2; exit 1; }
bash "$top/scripts/install-deps.sh" --netsim
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" -u "$top/tools/netsim/netsim.py" --build "$build" "$@"
