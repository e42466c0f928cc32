#!/usr/bin/env bash
# Requests the cluster can never meet are refused by sbatch at once, not left pending, and
# leave nothing in the queue.
#
#   impossible_request.sh CLUSTER_DIR WORK_DIR
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=lib.sh
source "$here/lib.sh"

# what | option | what sbatch says
cases=(
  "more nodes than the cluster has|--nodes=$((SLURM_TEST_NODES + 1))|Node count"
  "more CPUs than a node has|--cpus-per-task=$((SLURM_TEST_CPUS + 1))|CPU count per node can not be satisfied"
  "more memory than the node has|--mem=$((SLURM_TEST_MEMORY_MB + 1))|Requested node configuration is not available"
  "more time than the partition allows|--time=$((SLURM_TEST_PARTITION_MAX_MINUTES + 1))|Requested time limit is invalid"
  "a partition that does not exist|--partition=no-such-partition|Invalid partition name specified"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r what option expected <<<"$entry"
  status=0
  message=$(timeout "$CLIENT_TIMEOUT" sbatch --parsable --job-name=smoke-impossible \
    --output=/dev/null "$option" --wrap true 2>&1) || status=$?
  case $status in
    0) fail "$what ($option) was accepted as job $message" ;;
    124) fail "$what ($option): sbatch gave no answer within $CLIENT_TIMEOUT s" ;;
  esac
  [[ $message == *"$expected"* ]] || fail "$what ($option) was refused for another reason: $message"
  echo "refused at once, $what ($option): ${message//$'\n'/ }"
done
queued=$(client squeue -h -n smoke-impossible -o %A) || fail "squeue failed"
[ -z "$queued" ] || fail "refused requests left jobs in the queue: $queued"
echo "ok: ${#cases[@]} impossible requests refused"
