#!/usr/bin/env bash
# The module's instructions per closed-loop step against the plain C yardstick's, counted by
# callgrind in the same driver (only the instructions inside simuser are collected), after
# checking that the two libraries give the same outputs bit for bit.
#
#   bench/module_instructions.sh DRIVER MODULE_LIBRARY PLAIN_C_LIBRARY [STEPS]
set -euo pipefail
driver=$1 module=$2 plain=$3 steps=${4:-200000}
command -v valgrind >/dev/null || { echo "module_instructions: needs valgrind (apt-get install valgrind)" >&2; exit 1; }

a=$("$driver" "$module" "$steps")
b=$("$driver" "$plain" "$steps")
if [[ "$a" != "$b" ]]; then
  echo "module_instructions: $module and $plain give different outputs over $steps steps" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
instructions() {  # library -> instructions inside simuser over the run
  valgrind --tool=callgrind --toggle-collect=simuser --callgrind-out-file="$work/out" \
    "$driver" "$1" "$steps" >/dev/null 2>"$work/log"
  sed -n 's/^summary: *//p' "$work/out"
}
module_ir=$(instructions "$module")
plain_ir=$(instructions "$plain")
awk -v m="$module_ir" -v p="$plain_ir" -v n="$steps" 'BEGIN {
  printf "simuser, instructions per step (callgrind, %d steps of the closed loop):\n", n
  printf "  module    %.2f\n  plain C   %.2f\n  ratio     %.3fx\n", m / n, p / n, m / p
}'
