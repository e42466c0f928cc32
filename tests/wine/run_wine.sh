#!/usr/bin/env bash
# Runs a Windows program under Wine in the test tree's own, quiet prefix:
#   run_wine.sh PREFIX --init          create the prefix (once, before the other tests)
#   run_wine.sh PREFIX PROGRAM ARGS... run a program
set -euo pipefail
export WINEPREFIX="$1"; shift
export WINEDEBUG=-all
export WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko install prompts
export DISPLAY=
if [ "${1:-}" = "--init" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot --init >/dev/null 2>&1
  wineserver -w
  exit 0
fi
exec wine "$@"
