#!/usr/bin/env bash
# Load run of the bridge API: many keep-alive connections (wrk) on "/status" and
# "/blocks?limit=200" of a node with a 1,000-block chain, idle and while the node mines on
# every core, beside a minimal keep-alive responder answering a body of the same size (the
# floor of loopback HTTP on this machine). Prints req/s, p50 and p99 of each, and the ratios.
set -euo pipefail
build=${1:-build}
helpers=$build/bench-helpers
secs=${BRIDGE_BENCH_SECONDS:-5}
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

"$helpers/bridge_bench_node" 0 >"$tmp/node.out" 2>"$tmp/node.err" &
node_pid=$!
pids+=("$node_pid")
await "$tmp/node.out" '^ready'
node_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$tmp/node.out")
status_bytes=$(sed -n 's/.*status_bytes=\([0-9]*\).*/\1/p' "$tmp/node.out")
blocks_bytes=$(sed -n 's/.*blocks_bytes=\([0-9]*\).*/\1/p' "$tmp/node.out")

start_floor() {  # $1: body size; echoes the port
  "$helpers/bridge_bench_floor" 0 "$1" 2 >"$tmp/floor$1.out" 2>&1 &
  pids+=("$!")
  await "$tmp/floor$1.out" '^port='
  sed -n 's/^port=\([0-9]*\)/\1/p' "$tmp/floor$1.out"
}
floor_status=$(start_floor "$status_bytes")
floor_blocks=$(start_floor "$blocks_bytes")

# Converts a wrk latency ("512.00us", "1.23ms", "1.01s") to milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n = n / 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n = n * 60000; else if (v ~ /s$/) n = n * 1000
    printf "%.3f", n }'
}

declare -A RPS P50 P99
run() {  # $1: key, $2: url
  local out
  out=$(wrk -t"$wthreads" -c"$conns" -d"${secs}s" --latency "$2" 2>&1)
  if echo "$out" | grep -q "Non-2xx"; then
    echo "bench-bridge: $2 answered with errors:" >&2
    echo "$out" >&2
  fi
  RPS[$1]=$(echo "$out" | awk '/^Requests\/sec:/ {printf "%.0f", $2}')
  P50[$1]=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  P99[$1]=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  printf '  %-34s %10s req/s   p50 %8s ms   p99 %8s ms\n' "$1" "${RPS[$1]}" "${P50[$1]}" "${P99[$1]}"
}

echo "bridge API load: $conns keep-alive connections, $wthreads wrk threads, ${secs}s per run; chain of 1000 blocks;"
echo "  /status answer $status_bytes bytes, /blocks?limit=200 answer $blocks_bytes bytes; $(nproc) cores"
echo "idle:"
run "floor (${status_bytes} B)" "http://127.0.0.1:$floor_status/"
run "/status" "http://127.0.0.1:$node_port/status"
run "floor (${blocks_bytes} B)" "http://127.0.0.1:$floor_blocks/"
run "/blocks?limit=200" "http://127.0.0.1:$node_port/blocks?limit=200"
for k in "floor (${status_bytes} B)" "/status" "floor (${blocks_bytes} B)" "/blocks?limit=200"; do
  RPS["idle $k"]=${RPS[$k]}
done

kill -USR1 "$node_pid"  # the node now mines on every core
sleep 1
echo "while the node mines on all $(nproc) cores (search threads in the idle scheduling class):"
run "floor (${status_bytes} B) mining" "http://127.0.0.1:$floor_status/"
run "/status mining" "http://127.0.0.1:$node_port/status"
run "/blocks?limit=200 mining" "http://127.0.0.1:$node_port/blocks?limit=200"
kill -USR1 "$node_pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "ratios:"
echo "  /status idle / floor idle:             $(ratio "${RPS[/status]}" "${RPS[floor (${status_bytes} B)]}")  (goal >= 0.5)"
echo "  /blocks?limit=200 idle / floor idle:   $(ratio "${RPS[/blocks?limit=200]}" "${RPS[floor (${blocks_bytes} B)]}")"
echo "  /status mining / floor mining:         $(ratio "${RPS[/status mining]}" "${RPS[floor (${status_bytes} B) mining]}")"
echo "  /status p99 while mining:              ${P99[/status mining]} ms  (goal < 10 ms)"
echo "  /status p99 mining / p99 idle:         $(ratio "${P99[/status mining]}" "${P99[/status]}")  (goal <= 1.5; search threads in the idle scheduling class)"
echo "  /blocks?limit=200 p99 while mining:    ${P99[/blocks?limit=200 mining]} ms"
