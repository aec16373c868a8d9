#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build, proven: cross-compiles the library, the tool and the
# Windows tests with mingw-w64 (preset `windows`, in build/windows), then runs
# the tests under wine against simulated masters on pseudo-terminals. The wine
# prefixes live in the build folder, never in the user's ~/.wine; their
# wineservers are stopped at the end, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/install-deps.sh --windows

cmake --preset windows >/dev/null
cmake --build --preset windows
ls -l build/windows/iolink-update.exe build/windows/masterlink.dll build/windows/libmasterlink.dll.a

tests_dir="$PWD/build/windows/tests/windows"
host="$tests_dir/host/tests/windows/host/wine_host"
stop_wine() {
  for prefix in "$tests_dir/wine-backend" "$tests_dir/wine-tool"; do
    if [ -d "$prefix" ]; then
      "$host" stop --prefix "$prefix" || true
    fi
  done
}
trap stop_wine EXIT

ctest --preset windows
