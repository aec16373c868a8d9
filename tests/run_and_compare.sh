#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program and compares its standard output byte for byte with a file,
# and its exit code with the one expected; with --stderr, its standard error
# too.
#   run_and_compare.sh [--stderr EXPECTED_ERRORS] EXPECTED_FILE EXIT_CODE PROGRAM [ARGS...]
set -u
expected_errors=
if [ "$1" = --stderr ]; then
  expected_errors=$2
  shift 2
fi
expected=$1 exit_code=$2
shift 2
actual=$(mktemp)
actual_errors=$(mktemp)
trap 'rm -f "$actual" "$actual_errors"' EXIT
if [ -n "$expected_errors" ]; then
  timeout 120 "$@" >"$actual" 2>"$actual_errors" </dev/null
else
  timeout 120 "$@" >"$actual" </dev/null
fi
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
if [ -n "$expected_errors" ] && ! cmp -s "$expected_errors" "$actual_errors"; then
  echo "standard error differs from $expected_errors:"
  diff "$expected_errors" "$actual_errors"
  status=1
fi
exit $status
