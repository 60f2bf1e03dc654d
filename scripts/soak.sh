#!/usr/bin/env bash
# A soak of a real local network with faults (make soak). On loopback it runs kiv-hub, five
# nodes (hybrid miners m1 and m2, a third hybrid miner fb, the autonomous --no-hub miner z
# and a seed, each with the bridge API) and kiv-hostile, and for a bounded time:
#   - kills nodes with SIGKILL at random moments, right after a chain append, while a
#     branch adoption rewrites the chain file (kiv-hostile hands the node a heavier branch
#     and kills it on the rewrite), and while a restarted node catches up over blocks full
#     of transfers; each restart on the same data directory must load its chain file;
#   - runs kiv-hostile against the honest nodes: garbage, frame sizes 0 and above 2 MiB,
#     bad JSON, frame floods, handshakes that never finish, forged, finalized and competing
#     blocks, a fork at the tip (answered with a branch request, no ban), a block on the
#     head over its target, a branch with a false proof of work, one that only declares its
#     work, oversized and flooding pex answers, unread get_blocks floods; each must end in
#     the drop or the ban (with its reason, read back from /status) that the rules give;
#   - stops the hub (which follows the seed's chain) for a while and brings it back: m1 and
#     fb must fall back and return;
#   - samples VmRSS/VmHWM of every process and sends transfers through the wallet.
# Then it stops the miners (SIGINT), restarts every node as a plain relay and lets the
# network settle. Verdict: every start loaded its chain, nothing crashed or reported a
# sanitizer error, every hostile check held, memory stayed under the limit, the blocks the
# hub accepted from the hybrid miners (before and after the outage) are on the final chain
# (all but 5 % of them at most, races at the tip), honest nodes made no ban of each
# other, every node and the hub ended on one head; a node on a
# prefix of another's chain must have caught up, and connected nodes must agree. Nodes left on different branches are shown with their
# fork points (the sync rules cannot join them); KIV_SOAK_STRICT=1 fails on them as well.
# It prints a line per fault, the figures and PASS or FAIL; the exit status is 1 on FAIL,
# and the logs, chain files and hub chain then stay in soak-out/<time>/.
#
# Settings (environment): KIV_SOAK_SECONDS (fault phase, default 150; at least ~50 s are
# used for the hub outage), KIV_SOAK_SETTLE (longest settle, default 60), KIV_SOAK_SEED
# (random seed, printed), KIV_SOAK_PORT_BASE (29400: the hub there, nodes on the next 5
# ports, bridges 11 above), KIV_SOAK_HUB_BITS (23), KIV_SOAK_AUTO_BITS (21),
# KIV_SOAK_RSS_LIMIT_MB (256; 16 times that for a sanitizer build), KIV_SOAK_STRICT=1,
# KIV_SOAK_SKIP (kiv-hostile attacks to leave out, comma-separated), KIV_SOAK_KEEP=1 (keep
# the folder after a PASS), KIV_SOAK_OUT (default soak-out/).
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
[ "${build#/}" != "$build" ] || build="$top/$build"
for b in kiv-node kiv-hub kiv-wallet kiv-hostile; do
  [ -x "$build/$b" ] || { echo "soak: missing $build/$b (run make build)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "soak: python3 is needed (scripts/install-deps.sh)" >&2; exit 1; }

exec python3 -u "$top/tools/soak/soak.py" "$build" "$top"
