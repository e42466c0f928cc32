#!/usr/bin/env bash
# A job array cancelled with scancel while its tasks run and wait leaves the queue promptly,
# and the processes of its running tasks are gone.
#
#   cancel.sh CLUSTER_DIR WORK_DIR
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=lib.sh
source "$here/lib.sh"
readonly PROMPTLY=15  # s; a task that ignored TERM would get KILL after KillWait (5 s)
mkdir -p "$work/pids"

# More tasks than CPUs, so that some run and the rest wait.
tasks=$((SLURM_TEST_NODES * SLURM_TEST_CPUS + 2))
array=$(submit --array="1-$tasks" --job-name=smoke-cancel --chdir="$work" --output=/dev/null \
  "$here/jobs/record_and_sleep.sh" "$work/pids")
some_task_started() { compgen -G "$work/pids/[0-9]*" >/dev/null; }
wait_until 30 "a task of array $array to start" some_task_started
sleep 0.5  # let the other running tasks get as far as their sleep

client scancel "$array" || fail "scancel $array failed"
start=$SECONDS
wait_until "$PROMPTLY" "the cancelled array $array to leave the queue" left_queue "$array"
echo "array $array of $tasks tasks left the queue $((SECONDS - start)) s after scancel"

# Whether the process of PID in pid namespace NS (a node's own: the number it saw itself by)
# is still a task's sleep (a zombie has ended; a new process may reuse the PID).
still_sleeping() {  # PID NS
  local proc stat
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/ns/pid" 2>/dev/null)" = "$2" ] || continue
    [ "$(awk '/^NSpid:/ { print $NF }' "$proc/status" 2>/dev/null)" = "$1" ] || continue
    stat=$(cat "$proc/stat" 2>/dev/null) || continue
    [[ $stat == "${proc#/proc/} (sleep) "[^ZX]* ]] && return 0
  done
  return 1
}
started=0
for file in "$work"/pids/[0-9]*; do
  [[ $file == *.partial ]] && continue
  started=$((started + 1))
  read -r pid ns <"$file"
  ! still_sleeping "$pid" "$ns" || fail "task ${file##*/} (PID $pid of $ns) still runs after its array was cancelled"
done
echo "ok: the $started tasks that had started are gone"
