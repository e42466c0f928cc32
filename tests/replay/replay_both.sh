#!/usr/bin/env bash
# Replays one recorded input file through the native library with simhost and through the
# Windows DLL with simhost.exe under Wine, and has simhost compare the two outputs, which
# must agree exactly (every input echoed, every output, NaN equal to NaN).
#   replay_both.sh PREFIX SIMHOST NATIVE_LIB SIMHOST_EXE WIN_DLL INPUT
# The DLL and the input reach simhost.exe as Windows paths (Wine maps / to drive Z:), the
# output as a Unix-style path, which Windows takes as a path on the current drive.
set -euo pipefail
prefix=$1 simhost=$2 native_lib=$3 simhost_exe=$4 win_dll=$5 input=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windows_path() { printf 'Z:%s' "$(realpath "$1" | tr / '\\')"; }

"$simhost" replay "$native_lib" "$input" -o "$work/native.csv"
bash "$(dirname "$0")/../wine/run_wine.sh" "$prefix" "$simhost_exe" replay \
  "$(windows_path "$win_dll")" "$(windows_path "$input")" -o "$work/dll.csv"

# A replay writes one row per input row; an empty pair of outputs would compare equal.
rows=$(( $(wc -l < "$input") - 1 ))
for out in native dll; do
  got=$(( $(wc -l < "$work/$out.csv") - 1 ))
  if [ "$rows" -le 0 ] || [ "$got" -ne "$rows" ]; then
    echo "$out replay of $input wrote $got rows for $rows input rows" >&2
    exit 1
  fi
done
"$simhost" compare "$work/native.csv" "$work/dll.csv"
