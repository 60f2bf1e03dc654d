#!/usr/bin/env bash
# Load run of the bridge API: many keep-alive connections (wrk) on "/status" and
# "/blocks?limit=200" of a node with a 1,000-block chain, idle and while the node mines on
# every core, beside a minimal keep-alive responder answering a body of the same size (the
# floor of loopback HTTP on this machine). The miner parks workers while the node's threads
# keep it busy (leaving half the CPUs); a node whose miner never makes way and one whose
# miner leaves only two CPUs show what that buys, and the hashrates during the load and
# without it show what it costs. The runs alternate over
# several rounds (the machine may be shared); each figure is the median of its rounds.
# Prints req/s, p99 of each, the hashrates, and the ratios.
set -euo pipefail
build=${1:-build}
helpers=$build/bench-helpers
secs=${BRIDGE_BENCH_SECONDS:-3}
rounds=${BRIDGE_BENCH_ROUNDS:-3}
conns=${BRIDGE_BENCH_CONNECTIONS:-64}
wthreads=${BRIDGE_BENCH_WRK_THREADS:-4}

if ! command -v wrk >/dev/null; then
  echo "bench-bridge: wrk is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
for h in bridge_bench_node bridge_bench_floor; do
  if [ ! -x "$helpers/$h" ]; then
    echo "bench-bridge: $helpers/$h is missing (build the tree first)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# $1: file, $2: pattern; waits up to 60 s for the pattern to appear.
await() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench-bridge: timed out waiting for $2 in $1" >&2
  cat "$1" >&2
  exit 1
}

# Three nodes: the miner as it is, one whose workers never make way (FREE_CPUS 0), and one
# whose workers leave only two CPUs while the node is busy.
threads=$(nproc)
few=2
wide_key=" (workers leave $few CPUs)"
"$helpers/bridge_bench_node" 0 "$threads" >"$tmp/node.out" 2>"$tmp/node.err" &
node_pid=$!
pids+=("$node_pid")
"$helpers/bridge_bench_node" 0 "$threads" 0 >"$tmp/rigid.out" 2>"$tmp/rigid.err" &
rigid_pid=$!
pids+=("$rigid_pid")
"$helpers/bridge_bench_node" 0 "$threads" "$few" >"$tmp/wide.out" 2>"$tmp/wide.err" &
wide_pid=$!
pids+=("$wide_pid")
# The floor responders start in this shell, so that the clean-up knows them.
await "$tmp/node.out" '^ready'
status_bytes=$(sed -n 's/.*status_bytes=\([0-9]*\).*/\1/p' "$tmp/node.out")
blocks_bytes=$(sed -n 's/.*blocks_bytes=\([0-9]*\).*/\1/p' "$tmp/node.out")
"$helpers/bridge_bench_floor" 0 "$status_bytes" 2 >"$tmp/floor_status.out" 2>&1 &
pids+=("$!")
"$helpers/bridge_bench_floor" 0 "$blocks_bytes" 2 >"$tmp/floor_blocks.out" 2>&1 &
pids+=("$!")
await "$tmp/rigid.out" '^ready'
await "$tmp/wide.out" '^ready'
await "$tmp/floor_status.out" '^port='
await "$tmp/floor_blocks.out" '^port='
node_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$tmp/node.out")
rigid_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$tmp/rigid.out")
wide_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$tmp/wide.out")
floor_status=$(sed -n 's/^port=\([0-9]*\)/\1/p' "$tmp/floor_status.out" | head -1)
floor_blocks=$(sed -n 's/^port=\([0-9]*\)/\1/p' "$tmp/floor_blocks.out" | head -1)

# Converts a wrk latency ("512.00us", "1.23ms", "1.01s") to milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n = n / 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n = n * 60000; else if (v ~ /s$/) n = n * 1000
    printf "%.3f", n }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1} END { if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A RPS P99
run() {  # $1: key, $2: url; adds the run's req/s and p99 to the key's lists
  local out
  out=$(wrk -t"$wthreads" -c"$conns" -d"${secs}s" --latency "$2" 2>&1)
  if echo "$out" | grep -q "Non-2xx"; then
    echo "bench-bridge: $2 answered with errors:" >&2
    echo "$out" >&2
  fi
  RPS[$1]="${RPS[$1]:-} $(echo "$out" | awk '/^Requests\/sec:/ {printf "%.0f", $2}')"
  P99[$1]="${P99[$1]:-} $(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")"
}

declare -A RATE
# $1: node's pid, $2: its output file, $3: key; asks for the hashes since the last mark and
# adds the hashrate (Mhash/s) to the key's list.
mark() {
  local before
  before=$(grep -c '^mined' "$2" || true)
  kill -USR2 "$1"
  for _ in $(seq 100); do
    [ "$(grep -c '^mined' "$2" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  [ -n "$3" ] || return 0
  RATE[$3]="${RATE[$3]:-} $(grep '^mined' "$2" | tail -1 | awk -F'[= ]' '{ if ($5 > 0) printf "%.2f", $3 / $5 / 1e6; else print 0 }')"
}

# $1: pid, $2: output file, $3: port, $4: key suffix. Mining on every core: "/status" under
# load with the hashrate meanwhile, the floor, and the hashrate with no load.
mining_round() {
  kill -USR1 "$1"
  sleep 1
  mark "$1" "$2" ""
  run "/status mining$4" "http://127.0.0.1:$3/status"
  mark "$1" "$2" "loaded$4"
  run "floor (${status_bytes} B) mining$4" "http://127.0.0.1:$floor_status/"
  mark "$1" "$2" ""
  sleep 2
  mark "$1" "$2" "quiet$4"
  kill -USR1 "$1"
}

echo "bridge API load: $conns keep-alive connections, $wthreads wrk threads, ${secs}s per run, median of $rounds rounds;"
echo "  chain of 1000 blocks; /status answer $status_bytes bytes, /blocks?limit=200 answer $blocks_bytes bytes; $(nproc) cores;"
echo "  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  run "floor (${status_bytes} B)" "http://127.0.0.1:$floor_status/"
  run "/status" "http://127.0.0.1:$node_port/status"
  mining_round "$node_pid" "$tmp/node.out" "$node_port" ""
  mining_round "$rigid_pid" "$tmp/rigid.out" "$rigid_port" " (workers never make way)"
  mining_round "$wide_pid" "$tmp/wide.out" "$wide_port" "$wide_key"
done
run "floor (${blocks_bytes} B)" "http://127.0.0.1:$floor_blocks/"
run "/blocks?limit=200" "http://127.0.0.1:$node_port/blocks?limit=200"
kill -USR1 "$node_pid"
sleep 1
run "/blocks?limit=200 mining" "http://127.0.0.1:$node_port/blocks?limit=200"
kill -USR1 "$node_pid"

declare -A MRPS MP99 MRATE
show() {  # $1: section
  echo "$1"
  shift
  for k in "$@"; do
    MRPS[$k]=$(echo "${RPS[$k]}" | median)
    MP99[$k]=$(echo "${P99[$k]}" | median)
    printf '  %-58s %10.0f req/s   p99 %8.3f ms\n' "$k" "${MRPS[$k]}" "${MP99[$k]}"
  done
}
show "idle:" "floor (${status_bytes} B)" "/status" "floor (${blocks_bytes} B)" "/blocks?limit=200"
show "while the node mines on all $(nproc) cores (search threads in the idle scheduling class):" \
  "floor (${status_bytes} B) mining" "/status mining" "/blocks?limit=200 mining" \
  "floor (${status_bytes} B) mining (workers never make way)" "/status mining (workers never make way)" \
  "floor (${status_bytes} B) mining$wide_key" "/status mining$wide_key"
for k in loaded quiet "loaded (workers never make way)" "quiet (workers never make way)" "loaded$wide_key" "quiet$wide_key"; do
  MRATE[$k]=$(printf '%.2f' "$(echo "${RATE[$k]}" | median)")
done
echo "hashrate of the search on all $(nproc) cores (Mhash/s):"
echo "  during the /status load:   ${MRATE[loaded]} (${MRATE[loaded (workers never make way)]} when the workers never make way)"
echo "  with no load:              ${MRATE[quiet]} (${MRATE[quiet (workers never make way)]} when the workers never make way)"
echo "  leaving $few CPUs while busy:  ${MRATE[loaded$wide_key]} during the load, ${MRATE[quiet$wide_key]} with none"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "ratios:"
echo "  /status idle / floor idle:             $(ratio "${MRPS[/status]}" "${MRPS[floor (${status_bytes} B)]}")  (goal >= 0.5)"
echo "  /blocks?limit=200 idle / floor idle:   $(ratio "${MRPS[/blocks?limit=200]}" "${MRPS[floor (${blocks_bytes} B)]}")"
echo "  /status mining / floor mining:         $(ratio "${MRPS[/status mining]}" "${MRPS[floor (${status_bytes} B) mining]}")"
echo "  /status p99 while mining:              ${MP99[/status mining]} ms  (goal < 10 ms)"
echo "  /status p99 mining / p99 idle:         $(ratio "${MP99[/status mining]}" "${MP99[/status]}")  (goal <= 1.5; search threads in the idle scheduling class, leaving half the CPUs while the node is busy)"
echo "  the same, workers never making way:    $(ratio "${MP99[/status mining (workers never make way)]}" "${MP99[/status]}")"
printf '  %-38s %s\n' "the same, workers leaving $few CPUs:" "$(ratio "${MP99[/status mining$wide_key]}" "${MP99[/status]}")"
echo "  floor p99 mining / floor p99 idle:     $(ratio "${MP99[floor (${status_bytes} B) mining]}" "${MP99[floor (${status_bytes} B)]}")  (the machine itself: the floor's miner is another process)"
echo "  hashrate during /status load / none:   $(ratio "${MRATE[loaded]}" "${MRATE[quiet]}")  (the cost of making way; $(ratio "${MRATE[loaded (workers never make way)]}" "${MRATE[quiet (workers never make way)]}") when never)"
echo "  /blocks?limit=200 p99 while mining:    ${MP99[/blocks?limit=200 mining]} ms"
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
