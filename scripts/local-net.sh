#!/usr/bin/env bash
# A live local network on loopback, in one of two modes (KIV_LOCAL_MODE):
#   hub (default): kiv-hub with a low difficulty, two miners in hybrid mode that peer with
#                  each other, and one seed node with the bridge API;
#   p2p:           no hub: two autonomous miners (--no-hub) on the built-in genesis and the
#                  seed; the miners put the transfers of the mempool into their blocks, so a
#                  transfer sent with kiv-wallet can be followed from the mempool into every
#                  node's chain.
# Every node has the bridge API. Their console lines are shown prefixed by the node's name
# until Ctrl-C, which stops them all cleanly. Everything lives in run/ (or run-p2p/) under
# the checkout (git-ignored; KIV_LOCAL_RUN_DIR puts it elsewhere); delete it to start afresh.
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

mode=${KIV_LOCAL_MODE:-hub}
case "$mode" in
  hub) run="$top/run" ;;
  p2p) run="$top/run-p2p" ;;
  *) echo "local-net: KIV_LOCAL_MODE must be hub or p2p, not \"$mode\"" >&2; exit 2 ;;
esac
run=${KIV_LOCAL_RUN_DIR:-$run}

# Ports: the hub on 18080; peers on BASE (seed), BASE+1 and BASE+2 (miners); the bridge
# APIs on BASE+5 (seed), BASE+6 and BASE+7 (miners). BASE is 13090 unless KIV_LOCAL_PORT_BASE.
hub_port=${KIV_LOCAL_HUB_PORT:-18080}
base=${KIV_LOCAL_PORT_BASE:-13090}
p_seed=$base p_m1=$((base + 1)) p_m2=$((base + 2))
b_seed=$((base + 5)) b_m1=$((base + 6)) b_m2=$((base + 7))
HUB_URL=http://127.0.0.1:$hub_port
BITS=${KIV_LOCAL_BITS:-}

# Every port must be free before anything starts: a node or hub that cannot listen would
# leave the others running on a half-built network.
ports=($p_seed $p_m1 $p_m2 $b_seed $b_m1 $b_m2)
[ "$mode" = hub ] && ports=($hub_port "${ports[@]}")
port_taken() {
  # A connection that succeeds means something listens there already.
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
for p in "${ports[@]}"; do
  if port_taken "$p"; then
    echo "local-net: port 127.0.0.1:$p is already taken; stop what listens there" \
         "(ss -ltnp 'sport = :$p' shows it) or pick other ports with KIV_LOCAL_PORT_BASE / KIV_LOCAL_HUB_PORT" >&2
    exit 1
  fi
done

mkdir -p "$run"/{hub,miner1,miner2,seed}

# A payout address of our own, kept between runs.
[ -f "$run/miner.key" ] || "$wallet" new --key "$run/miner.key" >/dev/null
addr=$("$wallet" address --key "$run/miner.key")
threads=$(( $(nproc) > 4 ? 2 : 1 ))

pids=()
names=()
start() {  # name, command...
  local name=$1
  shift
  ( exec "$@" ) > >(sed -u "s/^/[$name] /") 2> >(sed -u "s/^/[$name] /" >&2) &
  pids+=($!)
  names+=("$name")
}

stopped=0
stop_all() {
  [ "$stopped" = 0 ] || return 0
  stopped=1
  trap '' INT TERM HUP
  echo "local-net: stopping..."
  # SIGTERM, not SIGINT: a job started in the background of a script ignores SIGINT, and a
  # node still starting up would lose it. SIGTERM stops a node the same orderly way.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  local deadline=$((SECONDS + 15))
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  echo "local-net: stopped"
}
trap stop_all INT TERM HUP

cat <<MSG
local-net: mode $mode; seed on 127.0.0.1:$p_seed, miners on 127.0.0.1:$p_m1 and :$p_m2
local-net: bridge APIs: seed http://127.0.0.1:$b_seed, miner1 http://127.0.0.1:$b_m1, miner2 http://127.0.0.1:$b_m2
local-net: live page of the seed: http://127.0.0.1:$b_seed/
local-net: payout address $addr (key $run/miner.key)
local-net: press Ctrl-C to stop everything
MSG

if [ "$mode" = hub ]; then
  BITS=${BITS:-22}
  echo "local-net: hub $HUB_URL (difficulty $BITS bits)"
  # The hub follows the seed's chain: after an outage it continues from the network's head.
  start hub "$hub" --listen "127.0.0.1:$hub_port" --difficulty-bits "$BITS" --data-file "$run/hub/chain.jsonl" \
    --follow "http://127.0.0.1:$b_seed"
  common=(--hub "$HUB_URL" --seeds= --public)
  miner_extra=()
else
  # About one block every second and a half from the two miners together: a search thread
  # does up to 2^26 hashes a second here (the 8-lane kernel), and forks settle far inside
  # the finality depth only when blocks come well apart. Each thread doubles the work asked.
  BITS=${BITS:-$((threads > 1 ? 28 : 27))}
  echo "local-net: no hub; the miners seal their own blocks at $BITS bits on the built-in genesis"
  common=(--no-hub --seeds= --public)
  miner_extra=(--mine-diff-bits "$BITS")
fi
start seed "$node" "${common[@]}" --seed-only --listen "127.0.0.1:$p_seed" --advertise "127.0.0.1:$p_seed" \
  --peers "127.0.0.1:$p_m1,127.0.0.1:$p_m2" --bridge-api "127.0.0.1:$b_seed" --data-dir "$run/seed"
start miner1 "$node" "${common[@]}" --listen "127.0.0.1:$p_m1" --advertise "127.0.0.1:$p_m1" \
  --peers "127.0.0.1:$p_m2,127.0.0.1:$p_seed" --bridge-api "127.0.0.1:$b_m1" --data-dir "$run/miner1" \
  --address "$addr" --worker miner1 --threads "$threads" "${miner_extra[@]}"
start miner2 "$node" "${common[@]}" --listen "127.0.0.1:$p_m2" --advertise "127.0.0.1:$p_m2" \
  --peers "127.0.0.1:$p_m1,127.0.0.1:$p_seed" --bridge-api "127.0.0.1:$b_m2" --data-dir "$run/miner2" \
  --address "$addr" --worker miner2 --threads "$threads" "${miner_extra[@]}"

# One line every few seconds with each node's height, peers and mempool from its /status,
# so that blocks being found and relayed are visible even though a hub-accepted block
# writes no console line.
figure() {  # json, key
  printf '%s' "$1" | grep -o "\"$2\":-\{0,1\}[0-9]*" | head -n1 | cut -d: -f2
}
report() {
  local line="" name port status
  for entry in seed:$b_seed miner1:$b_m1 miner2:$b_m2; do
    name=${entry%%:*} port=${entry#*:}
    # -f: a node still loading its chain answers 503 and is left out of the line.
    status=$(curl -sf --max-time 1 "http://127.0.0.1:$port/status" 2>/dev/null || true)
    [ -n "$status" ] || continue
    # The first "height" is the node's own (keys are sorted; the peers' come later).
    line+=" $name height=$(figure "$status" height) peers=$(figure "$status" peerCount) mempool=$(figure "$status" mempoolCount)"
  done
  [ -z "$line" ] || echo "[net]$line"
}

# Until Ctrl-C, or until a process ends by itself (a port taken in the meantime, a bad
# chain file): then everything stops at once, naming the one that ended.
next_report=$((SECONDS + 5))
while [ "$stopped" = 0 ]; do
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "local-net: ${names[$i]} ended by itself (see its lines above); stopping the rest" >&2
      stop_all
      exit 1
    fi
  done
  if [ $SECONDS -ge $next_report ]; then
    report
    next_report=$((SECONDS + 5))
  fi
  sleep 0.5 || true
done
