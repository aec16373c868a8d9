#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tool and runs it against simulated masters on pseudo-terminals.
# Arguments go to the demo program (see: scripts/demo.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
# The build's own lines go to a log, shown only when the build fails.
echo "demo: building the tool and the simulated masters in build/default" \
     "(the first time about two minutes, later a few seconds)" >&2
log=build/default/demo-build.log
if ! cmake --build --preset default --target iolink-demo iolink-update >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: the build failed (its log: $log)" >&2
    exit 1
fi
exec build/default/sim/iolink-demo "$@"
