#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs examples/masterlink_example.py (the masterlink package) with the
# build's shared library:
#   - without a master: a missing port is refused with the reason the
#     package gives, exit code 1; a bad parameter is a usage error, 2; no
#     port lists the masters;
#   - against a simulated master (iolink-sim) with an identification of its
#     own, named by its pseudo-terminal's path: the example opens,
#     identifies, reads the device's vendor name (parameter 0x10) and a
#     parameter the device does not have, and closes.
# Skipped (77) without python3.
#
# Usage: run_python_example.sh EXAMPLE LIBRARY IOLINK_SIM PACKAGE_FOLDER
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 EXAMPLE LIBRARY IOLINK_SIM PACKAGE_FOLDER" >&2
    exit 2
fi
example=$1
library=$2
sim=$3
export PYTHONPATH=$4
export PYTHONDONTWRITEBYTECODE=1

python=$(command -v python3 || true)
if [ -z "$python" ]; then
    echo "SKIPPED: python3 is missing"
    exit 77
fi

sim_version=1.2.3
sim_edition=QT
work=$(mktemp -d "${TMPDIR:-/tmp}/masterlink-python.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs the example with the arguments given; sets output and rc.
run_example() {
    rc=0
    output=$(timeout 60 "$python" "$example" --library "$library" "$@" 2>&1) || rc=$?
    printf '%s\n' "$output" | sed 's/^/  | /'
}

expect_line() {
    printf '%s\n' "$output" | grep -qxF -- "$1" || fail "the example did not print: $1"
}

echo "== a port that does not exist, a bad parameter, the list"
run_example /dev/ttyNOSUCH$$
[ "$rc" -eq 1 ] || fail "a missing port gave exit code $rc, not 1"
expect_line "/dev/ttyNOSUCH$$: cannot open /dev/ttyNOSUCH$$: there is no such port"
run_example ttyNOSUCH$$
[ "$rc" -eq 1 ] || fail "a missing port gave exit code $rc, not 1"
expect_line "ttyNOSUCH$$: cannot open ttyNOSUCH$$: there is no such port"
run_example ttyNOSUCH$$ --param 70000
[ "$rc" -eq 2 ] || fail "a bad parameter index gave exit code $rc, not 2"
run_example
[ "$rc" -eq 0 ] || fail "the list gave exit code $rc"
printf '%s\n' "$output" | tail -n 1 | grep -qx '[0-9]* masters' || fail "the list did not end with its count"

"$sim" --count 1 --version "$sim_version" --edition "$sim_edition" --until-signal \
    </dev/null >"$work/sim.out" 2>&1 &
sim_pid=$!
pts=
for _ in $(seq 100); do
    pts=$(sed -n 's|^master 1: \(/dev/pts/[0-9]*\) .*|\1|p' "$work/sim.out")
    [ -n "$pts" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$pts" ] || { cat "$work/sim.out" >&2; fail "the simulated master did not start"; }
port=$pts
echo "simulated master on $pts"

echo "== the vendor name"
run_example "$port"
[ "$rc" -eq 0 ] || fail "the example exited with $rc"
expect_line "master: version $sim_version, edition $sim_edition"
expect_line 'parameter 16:0: text "Simulated Devices"'

echo "== a parameter the device does not have"
run_example "$port" --param 0x7777:3
[ "$rc" -eq 1 ] || fail "a missing parameter gave exit code $rc, not 1"
expect_line "master: version $sim_version, edition $sim_edition"
expect_line "parameter 30583:3: failed, 0x8011 (index not available)"

# The port was closed: it opens again.
run_example "$port"
[ "$rc" -eq 0 ] || fail "the port did not open again after the example closed it"
echo "PASS"
