#!/bin/bash
# One task of the smoke array: writes which task it was under a temporary name and renames
# the file into place, so that a result is either complete or missing.
#   write_result.sh RESULTS_DIR
set -euo pipefail
final="$1/$SLURM_ARRAY_TASK_ID"
printf 'task %s of array %s\n' "$SLURM_ARRAY_TASK_ID" "$SLURM_ARRAY_JOB_ID" >"$final.partial"
mv "$final.partial" "$final"
