#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one fuzz target for a given time and merges what it found into the
# corpus kept in the repository (only inputs that add coverage are kept):
#   scripts/fuzz.sh receiver|command|listing|answer SECONDS [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh receiver|command|listing|answer SECONDS [JOBS]}
seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS [JOBS]}
jobs=${3:-1}
case "$target" in
  receiver | command | listing | answer) ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz"
binary=build/fuzz/tests/fuzz/${target}_fuzz
corpus=tests/fuzz/corpus/$target
work=build/fuzz/work/$target
mkdir -p "$work"
cp -n "$corpus"/* "$work"/ 2>/dev/null || true

fork=()
if [ "$jobs" -gt 1 ]; then
  fork=(-fork="$jobs")
fi
"$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${fork[@]}" "$work"
"$binary" -merge=1 "$corpus" "$work"
echo "corpus: $(ls "$corpus" | wc -l) inputs in $corpus"
