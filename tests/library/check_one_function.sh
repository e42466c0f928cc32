#!/usr/bin/env bash
# Checks that a built controller library's simuser is one function: the stages of the
# controller inlined into it (no call left in its code), and, for the 32-bit Windows DLL, its
# arithmetic in SSE2 with no x87 instruction.
set -euo pipefail
lib=$1
case "$lib" in
  *.dll) objdump=i686-w64-mingw32-objdump symbol=_simuser ;;
  *)     objdump=objdump symbol=simuser ;;
esac
code=$("$objdump" -d --no-show-raw-insn "$lib" | awk -v f="<$symbol>:" '$2 == f {on=1; next} on && /^$/ {on=0} on')
if [ -z "$code" ]; then
  echo "$lib: no code found for $symbol" >&2
  exit 1
fi
if calls=$(grep -E '\s(call|jmp)[a-z]*\s+[0-9a-f]+ <[^>]*>' <<<"$code" | grep -v "<$symbol[+>]"); then
  echo "$lib: simuser still calls other functions:" >&2
  echo "$calls" >&2
  exit 1
fi
if x87=$(grep -E '\sf[a-z]+\s' <<<"$code" | grep -vE '\s(fxsave|fxrstor)'); then
  echo "$lib: simuser uses x87 instructions:" >&2
  echo "$x87" >&2
  exit 1
fi
echo "$lib: simuser is one function, $(wc -l <<<"$code") instructions long, no x87"
