#!/usr/bin/env bash
# simhost.exe under Wine against stray.dll reading 8 bytes of its own file with ReadFile into
# out[8], on the inaccessible page past out[], at call 100: no trap, the call fails with
# ERROR_NOACCESS (998, the DLL leaves it in out2 of that step), nothing of simhost's is
# written and the run is complete; into out[7] the same call succeeds (out2 = 0).
#   system_call_stray.sh PREFIX SIMHOST_EXE STRAY_DLL
set -uo pipefail
prefix=$1 simhost_exe=$2 dll=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/step_scenario.sh"
write_step_scenario "$work/s.toml" "$dll"
fail() { echo "$*" >&2; exit 1; }
out2_at_step_100() {  # SLOT: runs with HOSTILE_STRAY=read:SLOT, prints out2 of step 100
  local out=$work/out-$1
  HOSTILE_STRAY=read:$1 bash "$(dirname "$0")/run_wine.sh" "$prefix" "$simhost_exe" run "$work/s.toml" -o "$out" -q \
    >/dev/null 2>"$work/stderr" || fail "read:$1: exit status $?: $(cat "$work/stderr")"
  [ -e "$out/trace.csv" ] || fail "read:$1: no complete trace.csv"
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "out2") c = i } NR == 102 { print $c }' "$out/trace.csv" | tr -d '\r'
}
past=$(out2_at_step_100 8) || exit 1
[ "$past" = 998 ] || fail "ReadFile into out[8]: out2 = $past, expected ERROR_NOACCESS (998)"
inside=$(out2_at_step_100 7) || exit 1
[ "$inside" = 0 ] || fail "ReadFile into out[7]: out2 = $inside, expected 0"
echo "ok"
