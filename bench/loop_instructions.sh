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
# benchmark name, the function whose calls are counted -> instructions per step
per_step() {
  rm -f "$work"/cg.*
  SIMHOST_BENCH_STEPS=$steps SIMHOST_BENCH_NO_MEMORY=1 \
    valgrind --tool=callgrind --toggle-collect="$2" --callgrind-out-file="$work/cg.%p" \
    "$bench" --benchmark_filter="^$1/" --benchmark_min_time=0.000001 --benchmark_out="$work/json" --benchmark_out_format=json >"$work/log" 2>&1
  local iterations collected
  # the iterations of every repetition (not of the aggregates)
  iterations=$(awk -F'[:,]' '/"run_type"/ { kind = $2 } /"iterations"/ && kind ~ /iteration/ { n += $2 } END { print n }' "$work/json")
  collected=$(cat "$work"/cg.* | sed -n 's/^summary: *//p' | awk '{s += $1} END {print s}')
  awk -v c="$collected" -v n="$((iterations * steps))" 'BEGIN { printf "%.1f", c / n }'
}
echo "instructions per step (callgrind, $steps steps a run, simuser included), and against Floor:"
floor=$(per_step Floor '*floor_loop*')
printf '  %-18s %7.1f\n' Floor "$floor"
for name in FloorFpSwitch FloorVectorGuards FloorCallGuards RunNoTrace; do
  case $name in RunNoTrace) loop='*run_summary_loop*' ;; *) loop='*floor_loop*' ;; esac
  n=$(per_step "$name" "$loop")
  awk -v name="$name" -v n="$n" -v f="$floor" 'BEGIN { printf "  %-18s %7.1f %8.3fx\n", name, n, n / f }'
done
