#!/usr/bin/env bash
# Runs a command that must fail with the given exit status, say on stderr something that
# matches PATTERN (grep -E, any case), and leave the folder DIR uncreated.
#   expect_failure.sh STATUS PATTERN DIR COMMAND...
set -uo pipefail
status=$1 pattern=$2 dir=$3
shift 3
rm -rf "$dir"
message=$("$@" 2>&1 >/dev/null)
got=$?
echo "exit status $got: $message"
[ "$got" -eq "$status" ] || { echo "expected exit status $status" >&2; exit 1; }
grep -qiE "$pattern" <<<"$message" || { echo "expected a message matching '$pattern'" >&2; exit 1; }
[ ! -e "$dir" ] || { echo "$dir was created" >&2; exit 1; }
