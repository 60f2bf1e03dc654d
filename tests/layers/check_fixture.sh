#!/usr/bin/env bash
# Runs the layer check on the small tree beside this script, which holds one wrong include
# of every kind among allowed ones (in src/ and in tools/), and expects it to fail naming
# exactly those lines.
set -uo pipefail
check=$1
fixture=$(dirname "$0")/fixture
got=$(bash "$check" "$fixture" 2>&1 >/dev/null)
rc=$?
if [[ $rc -ne 1 ]]; then
  echo "the check ended with $rc on the wrong includes, expected 1" >&2
  exit 1
fi
if ! diff <(cat "$fixture/expected.txt") <(printf '%s\n' "$got"); then
  echo "the check did not name exactly the wrong includes (diff: expected, got)" >&2
  exit 1
fi
echo "the check names every wrong include of the fixture"
