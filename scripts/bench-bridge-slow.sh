#!/usr/bin/env bash
# The slow-body attack on the bridge API of a real kiv-node: 256 connections posting a
# block announced at 2 MiB, a byte a second, while "/status" is probed every 100 ms.
# Prints the probe latencies beside a baseline without the attack, the growth of the
# node's peak memory, and a verdict (every probe within 1 s, growth at most 64 MiB).
set -euo pipefail
exec bash "$(dirname "$0")/attack-helper.sh" bench-bridge-slow "${1:-build}" bridge_slow_bodies \
  "${BRIDGE_SLOW_SECONDS:-20}" "${BRIDGE_SLOW_CONNECTIONS:-256}"
