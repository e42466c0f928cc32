#!/bin/bash
# Runs after the smoke array and writes its verdict to RESULTS_DIR/check: whether each of
# tasks 1..K left its own result.
#   check_results.sh RESULTS_DIR K ARRAY_ID
set -uo pipefail
results=$1 tasks=$2 array=$3
wrong=()
for ((task = 1; task <= tasks; task++)); do
  [ "$(cat "$results/$task" 2>/dev/null)" = "task $task of array $array" ] || wrong+=("$task")
done
if ((${#wrong[@]})); then
  verdict="missing or wrong results of tasks ${wrong[*]} of array $array"
else
  verdict="all $tasks results of array $array present"
fi
echo "$verdict" >"$results/check.partial" && mv "$results/check.partial" "$results/check"
