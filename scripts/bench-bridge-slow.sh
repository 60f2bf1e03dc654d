#!/usr/bin/env bash
# The slow-body attack on the bridge API of a real kiv-node: 256 connections posting a
# block announced at 2 MiB, a byte a second, while "/status" is probed every 100 ms.
# Prints the probe latencies beside a baseline without the attack, the growth of the
# node's peak memory, and a verdict (every probe within 1 s, growth at most 64 MiB).
set -euo pipefail
build=${1:-build}
helper=$build/bench-helpers/bridge_slow_bodies
if [ ! -x "$helper" ]; then
  echo "bench-bridge-slow: $helper is missing (build the tree first)" >&2
  exit 1
fi
# The attack holds up to 256 sockets besides the probes.
ulimit -n 4096 2>/dev/null || true
exec "$helper" "${BRIDGE_SLOW_SECONDS:-20}" "${BRIDGE_SLOW_CONNECTIONS:-256}"
