#!/usr/bin/env bash
# Prints the OpenSSL root to build against: nothing when the system's OpenSSL is >= 3.5,
# otherwise the newest complete static build in the per-user cache.
set -euo pipefail
sys_ver=$(pkg-config --modversion openssl 2>/dev/null || echo 0)
if [ "$(printf '%s\n%s\n' "3.5.0" "$sys_ver" | sort -V | head -n1)" = "3.5.0" ]; then exit 0; fi
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kiv-node"
best=""
for d in "$cache"/openssl-3.5.*; do
  [ -f "$d/.complete" ] && best="$d"
done
[ -n "$best" ] || { echo "no OpenSSL >= 3.5 found; run scripts/install-deps.sh" >&2; exit 1; }
printf '%s\n' "$best"
