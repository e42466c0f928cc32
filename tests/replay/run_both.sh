#!/usr/bin/env bash
# One closed-loop run of the same scenario by simhost.exe under Wine, with the controller.dll
# beside it (the default library), compared with the native run's files: trace.csv and
# inputs.csv must agree exactly, trace.vcd byte for byte.
#   run_both.sh PREFIX SIMHOST SIMHOST_EXE NATIVE_RUN_DIR SCENARIO SETTINGS...
#
# Exact agreement of the plant columns (in1, vab, iL) is not a given: the plant's constants
# come from exp and expm1, which glibc and mingw-w64's runtime (linked into simhost.exe, so
# Wine and Windows agree) round differently for some arguments, expm1 for about a fifth of
# small ones; one ulp in the plant then changes the loop from that step on. For this
# scenario's R·dt/L both give the same bits. A scenario where they do not would compare only
# the module's columns (--columns t,in0,in2,out0,...) or the plant's with --rel-tol.
set -euo pipefail
prefix=$1 simhost=$2 simhost_exe=$3 native_dir=$4 scenario=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
settings=()
for s in "$@"; do settings+=(--set "$s"); done

bash "$(dirname "$0")/../wine/run_wine.sh" "$prefix" "$simhost_exe" run "$scenario" -o "$work/dll" \
  --quiet "${settings[@]}"
# The run leaves only its files: no lock, no temporary file.
leftover=$(find "$work/dll" -name '.*' ! -name . -printf '%f ')
if [ -n "$leftover" ]; then
  echo "simhost.exe left in its output folder: $leftover" >&2
  exit 1
fi
for f in trace.csv inputs.csv; do
  "$simhost" compare "$native_dir/$f" "$work/dll/$f"
done
cmp "$native_dir/trace.vcd" "$work/dll/trace.vcd"
echo "trace.vcd: identical"
