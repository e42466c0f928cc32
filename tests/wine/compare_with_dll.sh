#!/usr/bin/env bash
# Runs one call sequence through the native library and through the Windows DLL under Wine,
# and fails on the first call whose outputs differ in any bit.
#   compare_with_dll.sh PREFIX NATIVE_DRIVER NATIVE_LIB WIN_DRIVER WIN_DLL SEQUENCE
set -euo pipefail
prefix=$1 native_driver=$2 native_lib=$3 win_driver=$4 win_dll=$5 sequence=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$native_driver" "$native_lib" "$sequence" > "$work/native.txt"
# Wine maps the Unix root to drive Z:.
dll_windows_path="Z:$(realpath "$win_dll" | tr / '\\')"
bash "$(dirname "$0")/run_wine.sh" "$prefix" "$win_driver" "$dll_windows_path" "$sequence" \
  | tr -d '\r' > "$work/dll.txt"

calls=$(wc -l < "$work/native.txt")
if [ "$calls" -eq 0 ]; then
  echo "native run of '$sequence' produced no calls" >&2
  exit 1
fi
if ! cmp -s "$work/native.txt" "$work/dll.txt"; then
  echo "controller.dll differs from controller.so in sequence '$sequence' (call outputs as bit patterns):" >&2
  line=$( (cmp "$work/native.txt" "$work/dll.txt" || true) | sed -n 's/.* line \([0-9]*\).*/\1/p')
  line=${line:-$(( $(wc -l < "$work/dll.txt") + 1 ))}
  echo "  first differing call, line $line:" >&2
  echo "  native: $(sed -n "${line}p" "$work/native.txt")" >&2
  echo "  dll:    $(sed -n "${line}p" "$work/dll.txt")" >&2
  exit 1
fi
echo "$sequence: $calls calls, all eight outputs identical bit for bit"
