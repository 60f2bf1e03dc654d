#!/usr/bin/env bash
# Large pages and idle connections against the bridge API of a real kiv-node: 16
# connections asking "GET /blocks?limit=200" of heavy blocks without reading, and 300
# idle ones, while "/status" is probed every 100 ms. Prints the probe latencies beside a
# baseline without the attack, the growth of the node's peak memory, and a verdict
# (every probe within 100 ms, growth at most 64 MiB).
set -euo pipefail
exec bash "$(dirname "$0")/attack-helper.sh" bench-bridge-flood "${1:-build}" bridge_page_flood \
  "${BRIDGE_FLOOD_SECONDS:-15}" "${BRIDGE_FLOOD_NONREADERS:-16}" "${BRIDGE_FLOOD_IDLE:-300}" "${BRIDGE_FLOOD_BLOCKS:-250}"
