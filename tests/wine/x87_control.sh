#!/usr/bin/env bash
# simhost.exe under Wine against a DLL that sets the x87 unit to round upward to 24 bits from
# its first call on: on 32-bit Windows simhost's sine reference comes from the C library's
# x87 code, so every step's time, reference, measured value, current and bridge voltage must
# be those of a run of a DLL that leaves the x87 unit alone, and the DLL must see its own
# control word in every call (out7 = 1).
#   x87_control.sh PREFIX SIMHOST_EXE X87_DLL ORDINARY_DLL
set -uo pipefail
prefix=$1 simhost_exe=$2 x87_dll=$3 ordinary_dll=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }
run() {  # dll, output folder
  cat >"$work/s.toml" <<TOML
[module]
library = "$1"
[clock]
fcpu = 1e6
[run]
steps_per_period = 8
stop = 0.1
[reference]
kind = "sine"
amplitude = 0.7
frequency = 37.0
offset = 0.1
phase = 0.3
[plant]
kind = "rl"
vdc = 10.0
r = 0.1
l = 1e-3
[output]
plot = false
TOML
  bash "$(dirname "$0")/run_wine.sh" "$prefix" "$simhost_exe" run "$work/s.toml" -o "$work/$2" -q \
    >"$work/$2.log" 2>&1 || fail "simhost.exe failed with $1: $(cat "$work/$2.log")"
}
# The named columns of a trace.csv, one row a line.
columns() {
  awk -F, -v names="$2" 'NR == 1 { n = split(names, want, ","); for (i = 1; i <= NF; i++) at[$i] = i; next }
    { line = ""; for (j = 1; j <= n; j++) line = line (j > 1 ? "," : "") $(at[want[j]]); print line }' "$1"
}
run "$x87_dll" x87
run "$ordinary_dll" ordinary
rows=$(($(wc -l <"$work/x87/trace.csv") - 1))
[ "$rows" -eq 160 ] || fail "expected 160 steps, got $rows"
diff <(columns "$work/x87/trace.csv" t,in0,in1,iL,vab) <(columns "$work/ordinary/trace.csv" t,in0,in1,iL,vab) \
  >"$work/diff" || fail "simhost's numbers differ under the DLL's x87 control: $(head -4 "$work/diff")"
[ "$(columns "$work/x87/trace.csv" out7 | sort -u)" = "1" ] || fail "the DLL lost its own x87 control word in a call"
echo "ok"
