#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs examples/masterlink_example.py (ctypes) with the build's shared library:
#   - without a master: a name with a path and a missing port are refused
#     with the reason OpenMasterPortEx gives, exit code 1;
#   - against a simulated master (iolink-sim) with an identification of its
#     own: the example opens, identifies, reads the device's vendor name
#     (parameter 0x10) and a parameter the device does not have, and closes.
# The run against the master needs a name under /dev for the simulator's
# pseudo-terminal (port names hold no '/'), so it needs root; without it the
# test is skipped (77), as it is without python3.
#
# Usage: run_python_example.sh EXAMPLE LIBRARY IOLINK_SIM
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 EXAMPLE LIBRARY IOLINK_SIM" >&2
    exit 2
fi
example=$1
library=$2
sim=$3

python=$(command -v python3 || true)
if [ -z "$python" ]; then
    echo "SKIPPED: python3 is missing"
    exit 77
fi

sim_version=1.2.3
sim_edition=QT
work=$(mktemp -d "${TMPDIR:-/tmp}/masterlink-python.XXXXXX")
sim_pid=
port_link=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if [ -n "$port_link" ]; then
        rm -f "$port_link"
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

echo "== a name with a path, and a port that does not exist"
run_example /dev/ttyNOSUCH$$
[ "$rc" -eq 1 ] || fail "a name with a path gave exit code $rc, not 1"
expect_line "/dev/ttyNOSUCH$$: cannot open: the port could not be opened: give the port name without a path (ttyUSB0, COM7)"
run_example ttyNOSUCH$$
[ "$rc" -eq 1 ] || fail "a missing port gave exit code $rc, not 1"
expect_line "ttyNOSUCH$$: cannot open: the port could not be opened: there is no such port"
run_example ttyNOSUCH$$ --param 70000
[ "$rc" -eq 2 ] || fail "a bad parameter index gave exit code $rc, not 2"

if [ "$(id -u)" -ne 0 ] || [ ! -w /dev ]; then
    echo "SKIPPED the run: it needs root to give the simulated master a name under /dev"
    exit 77
fi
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
port=ttyPY$$
port_link=/dev/$port
ln -s "$pts" "$port_link"
echo "simulated master on $pts, named $port"

echo "== the vendor name"
run_example "$port"
[ "$rc" -eq 0 ] || fail "the example exited with $rc"
expect_line "master: version $sim_version, edition $sim_edition"
expect_line 'parameter 16:0: text "Simulated Devices"'

echo "== a parameter the device does not have"
run_example "$port" --param 0x7777:3
[ "$rc" -eq 1 ] || fail "a missing parameter gave exit code $rc, not 1"
expect_line "master: version $sim_version, edition $sim_edition"
printf '%s\n' "$output" | grep -q '^parameter 30583:3: failed, [0-9]* (0x[0-9A-F]\{4\}: ' ||
    fail "the example did not report the device's error code"

# The port was closed: it opens again.
run_example "$port"
[ "$rc" -eq 0 ] || fail "the port did not open again after the example closed it"
echo "PASS"
