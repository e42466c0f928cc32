#!/usr/bin/env bash
# A summary-only sweep of 100,000 cases (label long): no file or folder per case, and the
# sweep's peak memory (with its largest case's, the most that the kernel's accounting of a
# process and its children tells) within 1.5 times that of a 1,000-case sweep.
#
#   many_cases.sh WORK_DIR SIMHOST CONTROLLER_SO
set -euo pipefail
work=$1
simhost=$2
controller=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >base.toml <<EOF2
[module]
library = "$controller"
[run]
stop = 1.664e-7
[reference]
kind = "step"
after = 1.0
at = 1e-3
EOF2
peak_kib() {  # CASES: runs a sweep of that many cases, prints its peak resident KiB
  cat >"sweep-$1.toml" <<EOF2
scenario = "base.toml"
[montecarlo]
count = $1
seed = 1
vary = { "plant.r" = { uniform = [0.5, 2.0] } }
EOF2
  /usr/bin/time -f %M -o "peak-$1" "$simhost" sweep "sweep-$1.toml" -o "out-$1" -q || fail "the sweep of $1 cases failed"
  cat "peak-$1"
}
small=$(peak_kib 1000)
large=$(peak_kib 100000)
echo "peak resident memory: $small KiB for 1,000 cases, $large KiB for 100,000"
((large * 2 <= small * 3)) || fail "memory grew with the cases: $small KiB -> $large KiB"
entries=$(find out-100000 | wc -l)
[ "$entries" -le 10 ] || fail "$entries files and folders for 100,000 cases: $(find out-100000 | head -n 12)"
rows=$(($(wc -l <out-100000/results.csv) - 1))
[ "$rows" -eq 100000 ] || fail "results.csv has $rows rows"
echo "ok: 100,000 cases, $entries files and folders, $rows rows"
