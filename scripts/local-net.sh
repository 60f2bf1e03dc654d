#!/usr/bin/env bash
# A live local network on loopback: kiv-hub with a low difficulty, two miners in hybrid
# mode that peer with each other, and one seed node with the bridge API. Their console
# lines are shown prefixed by the node's name until Ctrl-C, which stops them all cleanly.
# Everything lives in run/ under the checkout (git-ignored); delete it to start afresh.
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
[ "${build#/}" != "$build" ] || build="$top/$build"
node="$build/kiv-node"
hub="$build/kiv-hub"
wallet="$build/kiv-wallet"
for b in "$node" "$hub" "$wallet"; do
  [ -x "$b" ] || { echo "local-net: missing $b (run make build)" >&2; exit 1; }
done

run="$top/run"
mkdir -p "$run"/{hub,miner1,miner2,seed}

# Ports: the hub on 18080, peers on 13090-13092, the seed's bridge API on 13095.
HUB_URL=http://127.0.0.1:18080
BITS=${KIV_LOCAL_BITS:-22}

# A payout address of our own, kept between runs.
[ -f "$run/miner.key" ] || "$wallet" new --key "$run/miner.key" >/dev/null
addr=$("$wallet" address --key "$run/miner.key")
threads=$(( $(nproc) > 4 ? 2 : 1 ))

pids=()
start() {  # name, command...
  local name=$1
  shift
  ( exec "$@" ) > >(sed -u "s/^/[$name] /") 2> >(sed -u "s/^/[$name] /" >&2) &
  pids+=($!)
}

stopped=0
stop_all() {
  [ "$stopped" = 0 ] || return 0
  stopped=1
  trap '' INT TERM
  echo "local-net: stopping..."
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "local-net: stopped"
}
trap stop_all INT TERM

cat <<MSG
local-net: hub $HUB_URL (difficulty $BITS bits), miners on 127.0.0.1:13091 and :13092,
local-net: seed on 127.0.0.1:13090 with the bridge API on http://127.0.0.1:13095/status
local-net: payout address $addr
local-net: press Ctrl-C to stop everything
MSG

start hub "$hub" --listen 127.0.0.1:18080 --difficulty-bits "$BITS" --data-file "$run/hub/chain.jsonl"
sleep 0.5
common=(--hub "$HUB_URL" --seeds= --public)
start seed "$node" "${common[@]}" --seed-only --listen 127.0.0.1:13090 --advertise 127.0.0.1:13090 \
  --peers 127.0.0.1:13091,127.0.0.1:13092 --bridge-api 127.0.0.1:13095 --data-dir "$run/seed"
start miner1 "$node" "${common[@]}" --listen 127.0.0.1:13091 --advertise 127.0.0.1:13091 \
  --peers 127.0.0.1:13092,127.0.0.1:13090 --data-dir "$run/miner1" \
  --address "$addr" --worker miner1 --threads "$threads"
start miner2 "$node" "${common[@]}" --listen 127.0.0.1:13092 --advertise 127.0.0.1:13092 \
  --peers 127.0.0.1:13091,127.0.0.1:13090 --data-dir "$run/miner2" \
  --address "$addr" --worker miner2 --threads "$threads"

# Show the chain as the seed sees it every few seconds, so that blocks being found and
# relayed are visible even though a hub-accepted block writes no console line.
while sleep 5; do
  status=$(curl -s --max-time 1 http://127.0.0.1:13095/status 2>/dev/null || true)
  if [ -n "$status" ]; then
    # The first "height" is the node's own (keys are sorted; the peers' come later).
    h=$(printf '%s' "$status" | grep -o '"height":-\{0,1\}[0-9]*' | head -n1 | cut -d: -f2)
    p=$(printf '%s' "$status" | grep -o '"peerCount":[0-9]*' | head -n1 | cut -d: -f2)
    echo "[net] seed height=$h peers=$p"
  fi
done &
pids+=($!)

wait "${pids[0]}" 2>/dev/null || true
stop_all
