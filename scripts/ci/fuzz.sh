#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang) and gives each a short run from its
# corpus in the repository; a crash, a leak or a failed check stops CI.
# FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in receiver command listing answer iodd; do
  mkdir -p "$work/$target"
  echo "-- $target: ${seconds} s"
  build/fuzz/tests/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=10 \
    "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1 || {
    tail -n 40 "$work/$target.log"
    exit 1
  }
  grep -E '^Done|DONE' "$work/$target.log" | tail -n 1
done
