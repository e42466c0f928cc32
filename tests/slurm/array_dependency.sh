#!/usr/bin/env bash
# A job array of K tasks, each writing its result under a temporary name and renaming it into
# place, and a job that depends on the array (afterany) and checks that all K results are
# there. The queue is polled until the dependent job has left it.
#
#   array_dependency.sh CLUSTER_DIR WORK_DIR K
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=lib.sh
source "$here/lib.sh"
tasks=$3
mkdir -p "$work/results" "$work/logs"

array=$(submit --array="1-$tasks" --job-name=smoke-array --chdir="$work" \
  --output="$work/logs/task-%a.out" "$here/jobs/write_result.sh" "$work/results")
check=$(submit --dependency="afterany:$array" --job-name=smoke-check --chdir="$work" \
  --output="$work/logs/check.out" "$here/jobs/check_results.sh" "$work/results" "$tasks" "$array")
echo "array $array of $tasks tasks, dependent job $check"

wait_until 60 "the dependent job $check to leave the queue" left_queue "$check"

[ -r "$work/results/check" ] || fail "the dependent job wrote no verdict; its log: $(cat "$work/logs/check.out" 2>&1)"
verdict=$(cat "$work/results/check")
[ "$verdict" = "all $tasks results of array $array present" ] || fail "dependent job: $verdict"
leftover=$(find "$work/results" -name '*.partial' | head -n 3)
[ -z "$leftover" ] || fail "temporary result files left: $leftover"
echo "ok: $verdict"
