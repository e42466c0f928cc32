#!/usr/bin/env bash
# scripts/lib/stages.sh and scripts/lib/build_progress.sh: the last line of a script that
# passes, fails in a stage, exits with a status of its own or is interrupted; and the build's
# progress read from make's and ninja's output.
#   script_lib_test.sh SCRIPTS_LIB_DIR
set -u
lib=$1
failures=0

expect() {  # what, actual, expected
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3" >&2
        failures=$((failures + 1))
    fi
}

# A script of stages given as its body; sets status and output (stdout and stderr).
run_stages() {
    output=$(bash -c "set -euo pipefail; source '$lib/stages.sh'; stages_begin scripts/x; $1" 2>&1)
    status=$?
}

run_stages 'stage one; true; stage two; true'
expect "passing: status" "$status" 0
expect "passing: last line" "$(tail -n 1 <<<"$output" | sed 's/([0-9]*m [0-9][0-9]s)/(TIME)/')" \
    "== scripts/x: every stage passed (TIME)"

run_stages 'stage one; stage two; false; stage three'
expect "failing: status" "$status" 1
expect "failing: last line" "$(tail -n 1 <<<"$output" | sed 's/, [0-9]*m [0-9][0-9]s)/, TIME)/')" \
    '== scripts/x: FAILED in stage "two" (exit status 1, TIME)'
expect "failing: no stage after it" "$(grep -c '^== three' <<<"$output")" 0

run_stages 'stage only; exit 3'
expect "exit 3: status" "$status" 3
expect "exit 3: last line" "$(tail -n 1 <<<"$output" | sed 's/, [0-9]*m [0-9][0-9]s)/, TIME)/')" \
    '== scripts/x: FAILED in stage "only" (exit status 3, TIME)'

run_stages 'stage first; stage waiting; kill -INT $$; stage never'
expect "interrupted: status" "$status" 130
expect "interrupted: last line" "$(tail -n 1 <<<"$output" | sed 's/([0-9]*m [0-9][0-9]s)/(TIME)/')" \
    '== scripts/x: interrupted in stage "waiting" (TIME)'

run_stages 'false'
expect "before any stage: last line" "$(tail -n 1 <<<"$output" | sed 's/, [0-9]*m [0-9][0-9]s)/, TIME)/')" \
    '== scripts/x: FAILED in stage "setting up" (exit status 1, TIME)'

# Progress, not on a terminal: a line at each new tenth, from make's and from ninja's lines;
# the other lines of the build left out.
progress=$(printf '[  3%%] Building CXX object a.o\nScanning dependencies of target x\n[ 12%%] Building b\n[ 15%%] Building c\n[ 57%%] Linking x\n[100%%] Built target x\n' |
    bash -c "source '$lib/build_progress.sh'; show_build_progress simhost")
expect "make progress" "$progress" "$(printf 'building simhost: 3 %%\nbuilding simhost: 12 %%\nbuilding simhost: 57 %%\nbuilding simhost: 100 %%')"
progress=$(printf '[1/4] Building a\n[2/4] Building b\n[3/4] Building c\n[4/4] Linking x\n' |
    bash -c "source '$lib/build_progress.sh'; show_build_progress simhost")
expect "ninja progress" "$progress" "$(printf 'building simhost: 25 %%\nbuilding simhost: 50 %%\nbuilding simhost: 75 %%\nbuilding simhost: 100 %%')"

# The build's own status comes through the progress, and its errors (stderr) are shown.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
printf '#!/bin/sh\necho "[ 50%%] Building a"\necho "a.cpp:1: error: oops" >&2\nexit 7\n' >"$dir/bin/cmake"
chmod +x "$dir/bin/cmake"
output=$(PATH="$dir/bin:$PATH" bash -c "set -o pipefail; source '$lib/build_progress.sh'; build_with_progress simhost build" 2>&1)
status=$?
expect "failed build: status" "$status" 7
expect "failed build: its error shown" "$(grep -c 'a.cpp:1: error: oops' <<<"$output")" 1

if [ "$failures" -gt 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
fi
echo "every check passed"
