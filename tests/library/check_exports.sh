#!/usr/bin/env bash
# Checks what a built controller library shows a host: exactly one exported symbol,
# simuser, undecorated; for the Windows DLL also that it imports only the system's own DLLs
# (so that it runs on a machine that has nothing but the DLL).
set -euo pipefail
lib=$1
case "$lib" in
  *.dll)
    dump=$(i686-w64-mingw32-objdump -p "$lib")
    grep -q 'file format pei-i386' <<<"$(i686-w64-mingw32-objdump -f "$lib")" || { echo "$lib is not a 32-bit x86 PE file" >&2; exit 1; }
    exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[ \t]*\[/{print $NF} on && !/^[ \t]*\[/{on=0}' <<<"$dump")
    imports=$(awk '/DLL Name:/{print $3}' <<<"$dump" | sort -u | tr '\n' ' ')
    ;;
  *)
    exports=$(nm -D --defined-only "$lib" | awk '{print $3}')
    imports=""
    ;;
esac
if [ "$exports" != "simuser" ]; then
  echo "$lib exports [$exports], expected exactly [simuser]" >&2
  exit 1
fi
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll|msvcrt.dll) ;;
    *) echo "$lib imports $dll, which a bare Windows machine may lack" >&2; exit 1 ;;
  esac
done
echo "$lib: exports only simuser${imports:+; imports $imports}"
