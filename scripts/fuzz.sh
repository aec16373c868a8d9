#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs fuzz targets for a given time or to a given depth and merges what they
# found into the corpus kept in the repository (only inputs that add
# coverage are kept):
#   scripts/fuzz.sh TARGET|all SECONDS [JOBS]
#   scripts/fuzz.sh TARGET|all --runs N [--seconds SECONDS] [--jobs JOBS]
# TARGET is receiver, command, listing, answer or iodd; `all` runs the five
# one after another. --runs asks each target for N inputs (libFuzzer's
# -runs; with --seconds too, whichever limit comes first ends the run). JOBS
# above 1 fuzzes in that many processes (libFuzzer's -fork). At the end each
# target's executions, time and rate are printed, with its corpus and any
# finding of this run (kept in the build folder's work/TARGET-findings). The fuzz
# build goes to FUZZ_BUILD_DIR (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS [JOBS]" >&2
  echo "       scripts/fuzz.sh TARGET|all --runs N [--seconds SECONDS] [--jobs JOBS]" >&2
  echo "targets: receiver command listing answer iodd" >&2
  exit 2
}

all_targets=(receiver command listing answer iodd)
[ $# -ge 1 ] || usage
target=$1
shift
seconds=
runs=
jobs=1
if [ $# -ge 1 ] && [[ $1 != --* ]]; then
  seconds=$1
  jobs=${2:-1}
  [ $# -le 2 ] || usage
else
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
      --runs) runs=$2 ;;
      --seconds) seconds=$2 ;;
      --jobs) jobs=$2 ;;
      *) usage ;;
    esac
    shift 2
  done
fi
number='^[0-9]+$'
[ -n "$seconds$runs" ] || usage
for value in "$seconds" "$runs" "$jobs"; do
  if [ -n "$value" ] && ! [[ $value =~ $number ]]; then
    echo "not a number: $value" >&2
    exit 2
  fi
done

case "$target" in
  all) targets=("${all_targets[@]}") ;;
  receiver | command | listing | answer | iodd) targets=("$target") ;;
  *) echo "unknown target: $target" >&2; usage ;;
esac

build=${FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

limits=(-timeout=10 -print_final_stats=1)
[ -z "$seconds" ] || limits+=(-max_total_time="$seconds")
[ -z "$runs" ] || limits+=(-runs="$runs")
[ "$jobs" -le 1 ] || limits+=(-fork="$jobs")

# The longest input a target is given, where longer inputs add nothing but
# time: the receiver's assembly keeps no more than a frame's state, and 512
# bytes hold an over-long frame with the next one after it.
max_len_of() {
  case "$1" in
    receiver) echo 512 ;;
    *) echo 0 ;;  # libFuzzer's own choice
  esac
}

summary=()
failed=0
for t in "${targets[@]}"; do
  binary=$build/tests/fuzz/${t}_fuzz
  corpus=tests/fuzz/corpus/$t
  work=$build/work/$t
  findings=$build/work/$t-findings
  log=$build/work/$t.log
  mkdir -p "$work" "$findings"
  cp -n "$corpus"/* "$work"/ 2>/dev/null || true

  echo "-- $t: ${runs:+$runs runs}${runs:+${seconds:+, }}${seconds:+$seconds s}${jobs:+, $jobs job(s)}"
  start=$(date +%s.%N)
  status=0
  "$binary" "${limits[@]}" -max_len="$(max_len_of "$t")" -artifact_prefix="$findings/" "$work" \
    >"$log" 2>&1 || status=$?
  elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  tail -n 5 "$log"

  # Executions: the final statistics, or (forked jobs) the last status line.
  executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ -z "$executions" ]; then
    executions=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  executions=${executions:-0}
  rate=$(awk -v n="$executions" -v t="$elapsed" 'BEGIN { printf "%d", (t > 0 ? n / t : n) }')

  before=$(find "$corpus" -type f | wc -l)
  "$binary" -merge=1 "$corpus" "$work" >>"$log" 2>&1 || status=$((status == 0 ? 1 : status))
  after=$(find "$corpus" -type f | wc -l)
  found=$(find "$findings" -type f -newermt "@${start%.*}" | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
  fi
  summary+=("$(printf '%-9s %12s executions %7s s %9s/s  corpus %s -> %s  findings %s (exit %s)' \
    "$t" "$executions" "$elapsed" "$rate" "$before" "$after" "$found" "$status")")
done

echo
echo "target    executions, time, rate, corpus before -> after, findings (log: $build/work/TARGET.log)"
printf '%s\n' "${summary[@]}"
exit "$failed"
