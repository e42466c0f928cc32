#!/usr/bin/env bash
# simhost.exe under Wine against a DLL that ends or breaks its process at call 100 of 160:
# the run must stop with the given exit status and a message matching PATTERN, keep the 100
# steps before as trace.partial.csv (in summary.partial.json alone when ARGS turn the trace
# off with output.csv=false), leave no temporary file in its folder, and remove the
# library's temporary folder and whatever it loaded from there (the DLL prints both on its
# stdout, which is simhost's stderr).
#   library_side.sh PREFIX SIMHOST_EXE DLL STATUS PATTERN [ARGS...]
set -uo pipefail
prefix=$1 simhost_exe=$2 dll=$3 status=$4 pattern=$5
shift 5
traced=1
for arg in "$@"; do [ "$arg" != output.csv=false ] || traced=0; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/step_scenario.sh"
write_step_scenario "$work/s.toml" "$dll"
bash "$(dirname "$0")/run_wine.sh" "$prefix" "$simhost_exe" run "$work/s.toml" -o "$work/out" -q "$@" \
  >"$work/stdout" 2>"$work/stderr"
got=$?
echo "exit status $got: $(cat "$work/stderr")"
fail() { echo "$*" >&2; cat "$work/stdout" "$work/stderr" >&2; exit 1; }
[ "$got" -eq "$status" ] || fail "expected exit status $status"
# What the DLL prints on stdout goes to simhost's stderr: -q leaves stdout empty.
[ ! -s "$work/stdout" ] || fail "expected nothing on stdout"
grep -v -e '^temp=' -e '^module=' "$work/stderr" | tr -d '\r' >"$work/said"
[ "$(wc -l <"$work/said")" -eq 1 ] || fail "expected one line of simhost's on stderr"
grep -qE "$pattern" "$work/said" || fail "expected a message matching '$pattern'"
if ((traced)); then
  [ "$(wc -l <"$work/out/trace.partial.csv")" -eq 101 ] || fail "expected the 100 steps before in trace.partial.csv"
else
  grep -qE '"steps": 100,' "$work/out/summary.partial.json" || fail "expected the 100 steps before in summary.partial.json"
fi
[ ! -e "$work/out/trace.csv" ] || fail "a complete trace.csv"
leftover=$(find "$work/out" -name '.*' ! -name . -printf '%f ')
[ -z "$leftover" ] || fail "left in the output folder: $leftover"
# The library's temporary folder, C:\...\simhost-side-...\, as the DLL saw it: gone.
for what in temp module; do
  windows=$(sed -n "s/^$what=//p" "$work/stderr" | tr -d '\r')
  [ -n "$windows" ] || fail "the DLL did not say its $what"
  unix=$(WINEPREFIX=$prefix WINEDEBUG=-all winepath -u "$windows" 2>/dev/null)
  case "$what:$windows" in temp:*simhost-side-*) ;; temp:*) fail "the library's TEMP is not simhost's own: $windows" ;; esac
  [ ! -e "$unix" ] || fail "left behind: $windows ($unix)"
done
echo "ok"
