#!/usr/bin/env bash
# Measures the test cluster of tests/slurm/cluster.sh (needs root and the Slurm packages):
# the time to start it, and the wall time of a job array of /bin/true tasks from sbatch to the
# end of a job that depends on it (afterany), as a sweep's collecting job would. Each array
# size runs REPEATS times; the minimum and the median are printed, and the cost per task, from
# the 100-task array alone and as the difference between the two sizes. The floor is the same
# tasks run one after another by a shell loop, without Slurm.
#
#   bench/slurm_array.sh [REPEATS]      (default 3)
#   taskset -c 0,1 bench/slurm_array.sh   as on a 2-core machine: the node gets 2 CPUs
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
cluster_sh=$here/../tests/slurm/cluster.sh
readonly REPEATS=${1:-3}
readonly SIZES=(1 100)
readonly LIMIT=300  # s for one array and its dependent job to leave the queue

work=$(mktemp -d /tmp/slurm-bench.XXXXXX)
trap 'bash "$cluster_sh" stop "$work/cluster" 2>/dev/null; rm -rf "$work"' EXIT

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
seconds_since() { calc "$EPOCHREALTIME - $1"; }

start=$EPOCHREALTIME
bash "$cluster_sh" start "$work/cluster"
echo "cluster start: $(seconds_since "$start") s"
# shellcheck source=/dev/null
source "$work/cluster/env"

# Wall time from sbatch of an array of SIZE tasks to the end of the job that depends on it.
array_wall_time() {  # SIZE
  local stamp=$work/end.$RANDOM t0 array dependent deadline=$((SECONDS + LIMIT))
  t0=$EPOCHREALTIME
  array=$(timeout 10 sbatch --parsable --array="1-$1" --output=/dev/null --wrap /bin/true)
  dependent=$(timeout 10 sbatch --parsable --dependency="afterany:${array%%;*}" --output=/dev/null \
    --wrap "date +%s.%N >$stamp")
  while timeout 10 squeue -h -o %F | grep -qxF "${dependent%%;*}"; do
    ((SECONDS < deadline)) || { echo "array of $1 tasks not done within $LIMIT s" >&2; exit 1; }
    sleep 0.05
  done
  calc "$(cat "$stamp") - $t0"
  echo
}

# Prints "MIN MEDIAN" of the numbers on stdin.
min_median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'; }

declare -A median
for size in "${SIZES[@]}"; do
  read -r min med < <(for ((i = 0; i < REPEATS; i++)); do array_wall_time "$size"; done | min_median)
  median[$size]=$med
  echo "array of $size tasks: minimum $min s, median $med s ($REPEATS runs)"
done

floor_start=$EPOCHREALTIME
for ((i = 0; i < 100; i++)); do /bin/true; done
floor=$(seconds_since "$floor_start")

echo "per task (100-task array, median): $(calc "${median[100]} * 1000 / 100") ms"
echo "per added task (medians, 100 tasks against 1): $(calc "(${median[100]} - ${median[1]}) * 1000 / 99") ms"
echo "floor, the 100 tasks run by a shell loop: $floor s; the 100-task array takes $(calc "${median[100]} / $floor")x that"
