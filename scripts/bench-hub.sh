#!/usr/bin/env bash
# Hub scenarios of a real local network on loopback (kiv-hub, two hybrid miners, a relay),
# each with its figures and PASS or FAIL against its goal:
#   outage     the hub (following the relay) stopped for KIV_HUB_OUTAGE s (30): one head on
#              every node and the hub within 10 s of its return, every hub-accepted block on
#              the final chain, no bans;
#   flaky      KIV_HUB_FLAKY_PCT % (30) of the hub's answers are 503 for KIV_HUB_FLAKY_SECS s
#              (120): no bans, one head at the end, at most 1 % of the hub-accepted blocks
#              refused by their own miner's store;
#   unlearned  a hub that never learns the network's blocks (no --follow), stopped as in
#              outage: the parting said once per miner with the hub's head as the last common
#              block, the miners back on the hub's chain, no bans;
#   demo       make run KIV_LOCAL_MODE=p2p, fresh, KIV_HUB_DEMO_RUNS times (10) for
#              KIV_HUB_DEMO_SECS s (30) each, on the CPUs KIV_HUB_DEMO_CPUS (a taskset list,
#              e.g. 0,1; all when unset): one head and no bans at the end of every run.
# Usage: scripts/bench-hub.sh [BUILD_DIR] [scenario ...]; KIV_HUB_BITS (22) sets the
# difficulty of the hub and of the miners' own blocks, KIV_HUB_PORT_BASE (29600) the ports.
set -euo pipefail
build=${1:-build}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
[ "${build#/}" != "$build" ] || build="$top/$build"
echo "bench-hub: load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
exec python3 -u "$top/tools/soak/hub_scenarios.py" "$build" "$@"
