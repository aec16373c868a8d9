#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole interruption matrix (an update interrupted after each of the
# 784 blocks, against both ways a boot loader may wait) and prints its
# figures: cases, passed, recovered with --recover, found running, lost.
# Usage: scripts/matrix_figures.sh [BUILD_DIR] [JOBS]   (default build/default, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
jobs="${2:-5}"

cmake --build "$build" --target interruption_tests >/dev/null
start=$SECONDS
status=0
ctest --test-dir "$build" -L matrix -j"$jobs" --output-on-failure >"$build/matrix.log" 2>&1 || status=$?
seconds=$((SECONDS - start))

log="$build/Testing/Temporary/LastTest.log"
cases=$(grep -c '^[0-9]*/[0-9]* Testing: Matrix/' "$log" || true)
passed=$(grep -c '^Test Passed\.' "$log" || true)
recovered=$(grep -c '^\[ recovered \]' "$log" || true)
running=$(grep -c '^\[ found running \]' "$log" || true)
echo "matrix: $cases cases, $passed passed, $recovered recovered with --recover," \
     "$running found running, $((cases - recovered - running)) neither; ${seconds} s at -j$jobs"
echo "(ctest's own summary: $build/matrix.log)"
exit "$status"
