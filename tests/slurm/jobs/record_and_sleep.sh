#!/bin/bash
# One task of the array that is cancelled: records its PID and its PID namespace (each node
# of the test cluster has its own) in PIDS_DIR/TASK (written under a temporary name and
# renamed, so a file there is complete) and becomes a long sleep.
#   record_and_sleep.sh PIDS_DIR
set -euo pipefail
final="$1/$SLURM_ARRAY_TASK_ID"
echo "$$ $(readlink /proc/self/ns/pid)" >"$final.partial"
mv "$final.partial" "$final"
exec sleep 300
