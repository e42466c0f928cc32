# shellcheck shell=bash source-path=SCRIPTDIR
# Sourced by the tests that run against the cluster of cluster.sh, with the cluster's folder
# and the test's own work folder as $1 and $2. Skips (status 77) when the cluster was skipped,
# loads the cluster's environment, and gives the tests a client call with a timeout and
# bounded polling of the queue.

readonly SKIP_STATUS=77
readonly CLIENT_TIMEOUT=10  # s, for any one client call

cluster_dir=$1
work=$2
if [ -e "$cluster_dir/skipped" ]; then
  echo "skipped: $(cat "$cluster_dir/skipped")"
  exit "$SKIP_STATUS"
fi
if [ ! -r "$cluster_dir/env" ]; then
  echo "FAIL: no cluster is running in $cluster_dir (did its start fail?)" >&2
  exit 1
fi
# shellcheck source=/dev/null
source "$cluster_dir/env"
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd -P)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A Slurm client call that fails, rather than hangs, when the controller does not answer.
client() {
  local status=0
  timeout "$CLIENT_TIMEOUT" "$@" || status=$?
  ((status != 124)) || fail "$1 did not answer within $CLIENT_TIMEOUT s: $*"
  return "$status"
}

# sbatch --parsable prints "ID" or "ID;CLUSTER".
submit() {
  local out
  out=$(client sbatch --parsable "$@") || fail "sbatch refused: sbatch $*"
  echo "${out%%;*}"
}

# Whether any task of job (or array) ID is still pending, running or completing.
in_queue() {
  local ids
  ids=$(client squeue -h -o %F) || fail "squeue failed"
  grep -qxF "$1" <<<"$ids"
}

# Polls every 0.2 s until CHECK succeeds; fails after LIMIT seconds of waiting for WHAT.
wait_until() {  # LIMIT WHAT CHECK...
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "waited $limit s for $what"
    sleep 0.2
  done
}

left_queue() { ! in_queue "$1"; }
