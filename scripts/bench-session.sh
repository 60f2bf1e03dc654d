#!/usr/bin/env bash
# Attacks on the peer sessions of a real kiv-node: slow hellos from a few addresses of one
# host (in a private network namespace; needs root) and block claims without proof. Each
# helper prints its figures beside a baseline of the same run and a verdict.
set -euo pipefail
build=${1:-build}
status=0
for h in session_slow_hellos session_block_claim; do
  if [ ! -x "$build/bench-helpers/$h" ]; then
    echo "bench-session: $build/bench-helpers/$h is missing (build the tree first)" >&2
    exit 1
  fi
done
ulimit -n 4096 2>/dev/null || true
if [ "$(id -u)" = 0 ]; then
  for announced in 2097152 4096; do
    echo "--- slow hellos announcing $announced bytes"
    "$build/bench-helpers/session_slow_hellos" "${SESSION_SLOW_SECONDS:-20}" "${SESSION_SLOW_CONNECTIONS:-256}" "$announced" || status=1
  done
else
  echo "--- slow hellos: skipped (a private network namespace needs root)"
fi
echo "--- block claims"
"$build/bench-helpers/session_block_claim" || status=1
exit $status
