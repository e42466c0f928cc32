#!/usr/bin/env bash
# A job that depends on another one's success (afterok) is cancelled when that one fails,
# instead of waiting in the queue forever.
#
#   failed_dependency.sh CLUSTER_DIR WORK_DIR
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=lib.sh
source "$here/lib.sh"

failing=$(submit --job-name=smoke-fails --chdir="$work" --output=/dev/null --wrap false)
dependent=$(submit --dependency="afterok:$failing" --job-name=smoke-never --chdir="$work" \
  --output=/dev/null --wrap "touch $work/ran")
wait_until 30 "job $dependent, whose dependency $failing failed, to leave the queue" left_queue "$dependent"
[ ! -e "$work/ran" ] || fail "job $dependent ran although job $failing, which it needs to succeed, failed"
echo "ok: job $dependent was cancelled when job $failing failed"
