#!/usr/bin/env bash
# Runs every benchmark program in BUILD_DIR/bench and the load runs; each prints its
# figures and ratios against baselines measured in the same run.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
for s in scripts/bench-*.sh; do
  echo "=== $(basename "$s" .sh)"
  bash "$s" "$build" || status=1
done
exit $status
