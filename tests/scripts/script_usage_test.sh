#!/usr/bin/env bash
# scripts/demo and scripts/test take no arguments: --help prints what the script does and
# exits 0 (scripts/docs-pictures' too), anything else is refused with exit 2, and neither installs, configures nor builds
# anything (before, `scripts/demo --help` started a build on every core). cmake, apt-get and
# ctest are stand-ins here that record being called.
#   script_usage_test.sh SOURCE_DIR
set -u
source_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in cmake ctest apt-get make; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }
for script in demo test; do
    out=$(cd "$work" && PATH="$work/bin:$PATH" bash "$source_dir/scripts/$script" --help 2>"$work/err")
    status=$?
    [ $status -eq 0 ] || fail "scripts/$script --help: exit $status"
    grep -q "scripts/$script" <<<"$out" || fail "scripts/$script --help does not say how to run it: $out"
    [ ! -s "$work/err" ] || fail "scripts/$script --help said on stderr: $(cat "$work/err")"
    (cd "$work" && PATH="$work/bin:$PATH" bash "$source_dir/scripts/$script" --jobs 4 >/dev/null 2>"$work/err")
    status=$?
    [ $status -eq 2 ] || fail "scripts/$script --jobs 4: exit $status, expected 2"
    grep -q "usage: scripts/$script" "$work/err" || fail "scripts/$script --jobs 4 gives no usage: $(cat "$work/err")"
done
# scripts/docs-pictures takes --list besides; --help answers there too.
out=$(cd "$work" && PATH="$work/bin:$PATH" bash "$source_dir/scripts/docs-pictures" --help 2>"$work/err")
[ $? -eq 0 ] && grep -q "scripts/docs-pictures --list" <<<"$out" || fail "scripts/docs-pictures --help: $out $(cat "$work/err")"
[ ! -e "$work/called" ] || fail "a build tool was run: $(cat "$work/called")"
[ $failures -eq 0 ] && echo "ok: scripts/demo and scripts/test answer --help and refuse arguments"
exit $((failures > 0))
