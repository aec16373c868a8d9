#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
echo "test: building everything in build/default (the first time some minutes), then" \
     "running every test but the matrix of interrupted updates" >&2
cmake --build --preset default
# The tool run as a process and the interrupted updates mostly wait on real
# updates over the modelled line: they run apart, many at once. (A test
# preset's own label filter would override -LE, so the build folder is named
# instead.)
ctest --test-dir build/default --output-on-failure -j 3 -LE 'matrix|interruption|process'
ctest --test-dir build/default --output-on-failure -j 12 -L 'process|interruption'
