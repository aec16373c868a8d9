#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tool and runs it against simulated masters on pseudo-terminals.
# Arguments go to the demo program (see: scripts/demo.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target iolink-demo iolink-update >/dev/null
exec build/default/sim/iolink-demo "$@"
