#!/usr/bin/env bash
# expect_status.sh STATUS COMMAND...: runs COMMAND and succeeds when it exits with STATUS.
expected=$1
shift
"$@"
status=$?
if [ "$status" -ne "$expected" ]; then
    echo "exit status $status, expected $expected: $*" >&2
    exit 1
fi
