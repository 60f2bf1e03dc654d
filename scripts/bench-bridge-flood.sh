#!/usr/bin/env bash
# Large pages and idle connections against the bridge API of a real kiv-node: 16
# connections asking "GET /blocks?limit=200" of heavy blocks without reading, and 300
# idle ones, while "/status" is probed every 100 ms. Prints the probe latencies beside a
# baseline without the attack, the growth of the node's peak memory, and a verdict
# (every probe within 100 ms, growth at most 64 MiB).
set -euo pipefail
build=${1:-build}
helper=$build/bench-helpers/bridge_page_flood
if [ ! -x "$helper" ]; then
  echo "bench-bridge-flood: $helper is missing (build the tree first)" >&2
  exit 1
fi
ulimit -n 4096 2>/dev/null || true
exec "$helper" "${BRIDGE_FLOOD_SECONDS:-15}" "${BRIDGE_FLOOD_NONREADERS:-16}" "${BRIDGE_FLOOD_IDLE:-300}" \
  "${BRIDGE_FLOOD_BLOCKS:-250}"
