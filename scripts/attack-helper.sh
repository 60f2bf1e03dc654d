#!/usr/bin/env bash
# Runs one attack helper of BUILD/bench-helpers against a real kiv-node, as the bridge
# attack runs of `make bench` do: the helper must be built, and it may hold thousands of
# sockets besides its probes.
# usage: attack-helper.sh RUN-NAME BUILD HELPER [ARGS...]
set -euo pipefail
name=$1
build=$2
helper=$build/bench-helpers/$3
shift 3
if [ ! -x "$helper" ]; then
  echo "$name: $helper is missing (build the tree first)" >&2
  exit 1
fi
ulimit -n 4096 2>/dev/null || true
exec "$helper" "$@"
