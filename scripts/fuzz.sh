#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# their own build directory and runs each one for a bounded time. Fails on any crash,
# leak, time-out, memory blow-up, sanitizer report or target finding, and prints how many
# inputs each target ran.
#
# Environment:
#   FUZZ_BUILD_DIR  build directory (build-fuzz)
#   FUZZ_OUT        logs and artifacts (build-fuzz/fuzz-run)
#   FUZZ_TIME       seconds per target (20)
#   FUZZ_JOBS       targets run at once (half the CPUs, at least 1)
#   FUZZ_TARGETS    space-separated subset of target names (all)
#   FUZZ_RUNS       stop each target after this many inputs (0: off); FUZZ_TIME then
#                   applies only when it is set
#   FUZZ_TIMEOUT    seconds one input may take (10); raise it on a crowded machine
#   FUZZ_WORKERS    fuzzer processes per target, sharing its corpus (1); with FUZZ_RUNS
#                   the inputs are shared out among them
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
bdir=${FUZZ_BUILD_DIR:-build-fuzz}
time_per=${FUZZ_TIME:-20}
runs=${FUZZ_RUNS:-0}
workers=${FUZZ_WORKERS:-1}
timeout=${FUZZ_TIMEOUT:-10}
cpus=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (apt-get install clang libclang-rt-dev)" >&2; exit 1; }
done

root=$(bash scripts/openssl-root.sh)
mkdir -p "$bdir"
# One build at a time in the fuzz build directory, however many runs are started.
exec 9>"$bdir/.fuzz-build.lock"
flock 9
CC=clang CXX=clang++ cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
  ${root:+-DOPENSSL_ROOT_DIR=$root} >/dev/null
cmake --build "$bdir" --target fuzz_all -j "$cpus"
flock -u 9

all_targets=$(cd "$bdir/fuzz" && ls ./*_fuzz 2>/dev/null | sed 's|^\./||; s|_fuzz$||' | sort)
targets=${FUZZ_TARGETS:-$all_targets}
[ -n "$targets" ] || { echo "fuzz: no targets built" >&2; exit 1; }

# Longest input per target: whole blocks and chain files are larger than the rest.
max_len() {
  case "$1" in
    block_verify | chain_load | frame | bridge) echo 65536 ;;
    tx_verify | hub_answers | mldsa_verify) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# The bridge target talks to a server running on threads of its own, whose allocations
# never balance within one input: the fuzzer's per-input leak check would only see noise
# there. Leaks still fail the run through the sanitizer's check at exit. Its answers wait
# up to 30 s, so its time-out is longer too.
extra_flags() {
  case "$1" in
    bridge) echo -detect_leaks=0 -timeout=$((timeout > 60 ? timeout : 60)) ;;
  esac
}

out=${FUZZ_OUT:-$bdir/fuzz-run}
mkdir -p "$out"
# The targets' scratch files (chain and configuration files) on a memory file system when
# there is one: file writes are most of what those targets cost.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/kiv-fuzz.XXXXXX)
else
  scratch=$(mktemp -d "$src/$bdir/tmp.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

run_one() {
  local t=$1
  local corpus="$bdir/fuzz-corpus/$t" art="$out/$t-artifacts/"
  mkdir -p "$corpus" "$art"
  rm -f "$art"/* "$out/$t".*log
  local dirs=("$corpus")
  [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  local limit=(-max_total_time="$time_per")
  if [ "$runs" -gt 0 ]; then  # a time given as well still bounds the run
    limit=(-runs="$(( (runs + workers - 1) / workers ))")
    [ -n "${FUZZ_TIME:-}" ] && limit+=(-max_total_time="$time_per")
  fi
  local w pids=() rc=0
  for ((w = 1; w <= workers; w++)); do
    "$bdir/fuzz/${t}_fuzz" "${limit[@]}" -rss_limit_mb=2048 -timeout="$timeout" -max_len="$(max_len "$t")" \
      -print_final_stats=1 -artifact_prefix="$art" $(extra_flags "$t") "${dirs[@]}" >"$out/$t.$w.log" 2>&1 &
    pids+=($!)
  done
  for w in "${pids[@]}"; do wait "$w" || rc=$?; done
  echo "$rc" >"$out/$t.rc"
}

echo "fuzz: $(echo $targets | wc -w) targets, $([ "$runs" -gt 0 ] && echo "$runs inputs" || echo "${time_per}s") each, $jobs at once"
running=0
for t in $targets; do
  [ -x "$bdir/fuzz/${t}_fuzz" ] || { echo "fuzz: no target $t" >&2; exit 1; }
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-16s %14s %10s  %s\n' target executions exec/s result
for t in $targets; do
  rc=$(cat "$out/$t.rc" 2>/dev/null || echo 1)
  execs=$(cat "$out/$t".*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  speed=$(cat "$out/$t".*.log | sed -n 's/^stat::average_exec_per_sec: *//p' | awk '{s += $1} END {print s + 0}')
  result=ok
  if [ "$rc" != 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|==kiv-fuzz== FINDING|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer' "$out/$t".*.log ||
     [ -n "$(ls -A "$out/$t-artifacts" 2>/dev/null)" ]; then
    result="FAILED (exit $rc, logs $out/$t.*.log)"
    failed=1
  fi
  printf '%-16s %14s %10s  %s\n' "$t" "${execs:-?}" "${speed:-?}" "$result"
done

if [ "$failed" != 0 ]; then
  for t in $targets; do
    if [ -n "$(ls -A "$out/$t-artifacts" 2>/dev/null)" ] || [ "$(cat "$out/$t.rc" 2>/dev/null)" != 0 ]; then
      echo "---- $t: $(ls "$out/$t-artifacts" 2>/dev/null | tr '\n' ' ')"
      for log in "$out/$t".*.log; do
        grep -m1 -B2 -A30 -E 'ERROR:|runtime error:|FINDING' "$log" && break
      done || tail -n 40 "$out/$t.1.log"
    fi
  done
  echo "fuzz: FAILED (reproduce with $bdir/fuzz/<target>_fuzz <artifact>; keep it in fuzz/regressions/<target>/)"
  exit 1
fi
echo "fuzz: all targets passed"
