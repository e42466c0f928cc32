#!/usr/bin/env bash
# Instructions per step of host_bench's loops, counted by callgrind: the floor, the floor with
# each guard of the call, and the summary-only run's loop on the library side (simuser's own
# instructions included in each). Unlike wall time, the counts do not move with the load of a
# shared machine, so that a change to a loop can be judged by them.
#
#   bench/loop_instructions.sh build/bench/host_bench [STEPS]
set -euo pipefail
bench=$1 steps=${2:-262144}
command -v valgrind >/dev/null || { echo "loop_instructions: needs valgrind (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every instruction of a benchmark's run (its library side's included) and the steps it ran.
# The vectors' guarded page (os/guard_pages) changes the protection of part of host_bench's
# static storage, after which callgrind no longer names host_bench's functions: the loop is
# therefore not picked out by its name, but by the difference of two runs of S and 2S steps,
# in which all else is the same.
run_counted() {  # benchmark steps -> "instructions steps host_bench's-own-instructions"
  rm -f "$work"/cg.*
  SIMHOST_BENCH_STEPS=$2 SIMHOST_BENCH_NO_MEMORY=1 \
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" \
    "$bench" --benchmark_filter="^$1/" --benchmark_min_time=0.000001 --benchmark_out="$work/json" --benchmark_out_format=json >"$work/log" 2>&1
  local iterations collected
  # the iterations of every repetition (not of the aggregates)
  iterations=$(awk -F'[:,]' '/"run_type"/ { kind = $2 } /"iterations"/ && kind ~ /iteration/ { n += $2 } END { print n }' "$work/json")
  collected=$(cat "$work"/cg.* | sed -n 's/^summary: *//p' | awk '{s += $1} END {print s}')
  # host_bench's own process (the first that valgrind names), apart from the processes it
  # starts: a run's library side
  local parent own
  parent=$(sed -n 's/^==\([0-9]*\)==.*/\1/p' "$work/log" | head -n 1)
  own=$(sed -n 's/^summary: *//p' "$work/cg.$parent")
  echo "$collected $((iterations * $2)) $own"
}
# instructions per step of every process, and of host_bench's own alone
per_step() {
  local one two
  one=$(run_counted "$1" "$steps")
  two=$(run_counted "$1" "$((2 * steps))")
  awk -v a="$one" -v b="$two" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.1f %.1f", (y[1] - x[1]) / (y[2] - x[2]), (y[3] - x[3]) / (y[2] - x[2]) }'
}
echo "instructions per step (callgrind, runs of $steps and $((2 * steps)) steps, simuser included), and against Floor:"
floor=$(per_step Floor | cut -d' ' -f1)
printf '  %-18s %7.1f\n' Floor "$floor"
for name in FloorFpSwitch FloorVectorGuards FloorCallGuards FloorOnPage FloorPageGuards FloorPageCallGuards RunNoTrace; do
  read -r n own <<<"$(per_step "$name")"
  awk -v name="$name" -v n="$n" -v f="$floor" 'BEGIN { printf "  %-18s %7.1f %8.3fx\n", name, n, n / f }'
  if [ "$name" = RunNoTrace ]; then
    # simhost's own side of the run waits for the library side, and the instructions it
    # spends in that wait follow the wall time: the library side's alone do not move
    awk -v n="$n" -v own="$own" -v f="$floor" \
      'BEGIN { printf "    library side     %7.1f %8.3fx\n    simhost'"'"'s side    %7.1f\n", n - own, (n - own) / f, own }'
  fi
done
