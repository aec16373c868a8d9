#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default
