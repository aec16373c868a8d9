#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program and compares its standard output byte for byte with a file,
# and its exit code with the one expected.
#   run_and_compare.sh EXPECTED_FILE EXIT_CODE PROGRAM [ARGS...]
set -u
expected=$1 exit_code=$2
shift 2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
timeout 120 "$@" >"$actual" </dev/null
code=$?
status=0
if [ "$code" != "$exit_code" ]; then
  echo "exit code $code, expected $exit_code"
  status=1
fi
if ! cmp -s "$expected" "$actual"; then
  echo "standard output differs from $expected:"
  diff <(od -c "$expected") <(od -c "$actual")
  status=1
fi
exit $status
