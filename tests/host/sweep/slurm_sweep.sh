#!/usr/bin/env bash
# simhost sweep --engine slurm against the test cluster (tests/slurm/cluster.sh), through the
# real sbatch and squeue:
#   1. a grid with Monte Carlo draws, run on the cluster with --wait, gives results.csv and
#      results.json byte-identical to the local engine's; so does the example of
#      docs/sweeps.md, its tasks spread over the cluster's nodes;
#   2. a sweep with one hanging case: submitting again while it runs is refused, the running
#      sweep is cancelled (scancel), the collect job ends non-zero naming the case with no
#      result, and submitting again runs only that case (its library mended meanwhile);
#   3. a sweep into a folder whose name holds % and Slurm's patterns (%j, %A, %%), submitted
#      from a working folder named so too: the logs land in that folder, the cases run there.
#   4. an array of more tasks than the cluster's MaxArraySize is refused before anything is
#      submitted, naming the limit and the --cases-per-task that fits; --dry-run warns; the
#      default cases per task keep the array within the limit.
#   5. a sweep into a folder the nodes cannot see (this machine's /tmp) is refused before
#      anything is submitted: the job that checks the folder first does not find the file
#      simhost wrote there; so is a simhost the nodes cannot see (a copy in /tmp), and a check
#      whose job does not end in time (held back by --begin, as in a busy queue) gives a
#      warning and the sweep is submitted. With --no-folder-check and --wait every job fails
#      to start, and the message says so afterwards, with what Slurm says of the jobs.
#   6. without --cases-per-task the cases a task runs follow what a case costs, timed before
#      submitting: 300 cases of about 8 ms go in a few tasks of at least a second, no more
#      than the cluster's CPUs, and give the local engine's results; 12 cases of about 1.3 s
#      go two a task, a task for each of the 6 CPUs.
#
#   slurm_sweep.sh CLUSTER_DIR WORK_DIR SIMHOST CONTROLLER_SO HOSTILE_DIR
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../../slurm/lib.sh
source "$here/../../slurm/lib.sh"
simhost=$3
controller=$4
hostile=$5
cd "$work"

cat >base.toml <<EOF
[module]
library = "$controller"
[run]
stop = 0.002
[reference]
kind = "step"
before = 1.0
after = 0.0
at = 0.001
[plant]
sensor_gain = 0.1
EOF

same() {  # A B: the two sweeps' results, byte for byte
  local f
  for f in results.csv results.json; do
    cmp -s "$1/$f" "$2/$f" || fail "$1/$f and $2/$f differ: $(diff "$1/$f" "$2/$f" | head -n 4)"
  done
}

sweep() { timeout 120 "$simhost" sweep "$@"; }

# ---- 1. the same bytes as the local engine ------------------------------------------------
cat >grid.toml <<'EOF'
scenario = "base.toml"
[[axis]]
key = "plant.r"
values = [0.5, 1.0]
[[axis]]
key = "plant.sensor_gain"
range = { from = 0.05, to = 0.15, count = 3 }
[montecarlo]
count = 2
seed = 4
vary = { "plant.l" = { tolerance = 0.1 } }
EOF
sweep grid.toml -o local -q || fail "the local sweep failed"
dry=$(sweep grid.toml -o cluster --engine slurm --cases-per-task 5 --max-parallel 2 --sbatch-arg=--time=10 --dry-run)
grep -q -- "--array=0-2%2" <<<"$dry" || fail "dry run: no --array=0-2%2 in: $dry"
grep -q -- "--dependency=afterany:ARRAY_JOB_ID" <<<"$dry" || fail "dry run: no afterany dependency in: $dry"
grep -q -- "'--time=10'" <<<"$dry" || fail "dry run: --sbatch-arg not passed on: $dry"
[ ! -e cluster/slurm/jobs.txt ] || fail "the dry run submitted something"
sweep grid.toml -o cluster --engine slurm --cases-per-task 5 --max-parallel 2 --sbatch-arg=--time=10 --wait >wait.out ||
  fail "the Slurm sweep failed: $(cat wait.out)"
grep -q "12 cases" wait.out || fail "--wait did not show the collect job's summary: $(cat wait.out)"
same local cluster
[ "$(wc -l <cluster/slurm/manifest.txt)" -eq 12 ] || fail "the manifest does not hold the 12 cases"
echo "ok: 12 cases on the cluster, results identical to the local engine's"

# The example of docs/sweeps.md: plant.r an axis and drawn, 1200 cases in 12 tasks.
sweep "$here/../../../scenarios/sweeps/example.toml" -o example-local -q || fail "the example's local sweep failed"
sweep "$here/../../../scenarios/sweeps/example.toml" -o example-cluster --engine slurm --cases-per-task 100 --wait -q \
  >/dev/null || fail "the example's Slurm sweep failed"
same example-local example-cluster
nodes=$(tail -n +2 example-cluster/timing.csv | awk -F, '{ split($NF, worker, "/"); print worker[1] }' | sort -u | wc -l)
[ "$nodes" -ge 2 ] || fail "the example's 12 tasks all ran on one node: $(tail -n 1 example-cluster/timing.csv)"
echo "ok: the example of docs/sweeps.md, 1200 cases on $nodes nodes, identical on both engines"

# ---- 2. a hanging case, cancelled, resubmitted alone ---------------------------------------
mkdir -p libs
for i in 0 1 2 3; do ln -sf "$controller" "libs/l$i.so"; done
cat >libs.toml <<'EOF'
scenario = "base.toml"
[[axis]]
key = "module.library"
values = ["libs/l0.so", "libs/l1.so", "libs/l2.so", "libs/l3.so"]
EOF
sweep libs.toml -o libs-local -q || fail "the local sweep of the libraries failed"
ln -sf "$hostile/hang.so" libs/l3.so
sweep libs.toml -o libs-cluster --engine slurm --cases-per-task 1 -q >/dev/null || fail "submitting failed"
read -r array collect <<<"$(tr '\n' ' ' <libs-cluster/slurm/jobs.txt)"
results() { cat libs-cluster/sweep-state/task-*.log 2>/dev/null | wc -l; }
three_results() { [ "$(results)" -ge 3 ]; }
wait_until 60 "three cases to end" three_results
status=0
sweep libs.toml -o libs-cluster --engine slurm -q 2>again.err || status=$?
[ "$status" -eq 2 ] && grep -q "still in the queue" again.err ||
  fail "submitting while the sweep runs: status $status, $(cat again.err)"
client scancel "$array" || fail "scancel failed"
wait_until 60 "the collect job $collect to leave the queue" left_queue "$collect"
[ "$(cat libs-cluster/slurm/collect.status)" = 3 ] || fail "collect status: $(cat libs-cluster/slurm/collect.status)"
grep -q "1 of 4 cases have no result: 3" libs-cluster/slurm/logs/collect-"$collect".out ||
  fail "the collect job did not name case 3: $(cat libs-cluster/slurm/logs/collect-"$collect".out)"
ln -sf "$controller" libs/l3.so
sweep libs.toml -o libs-cluster --engine slurm --wait -q >resubmit.out || fail "the resubmitted sweep failed"
[ "$(cat libs-cluster/slurm/manifest.txt)" = 3 ] || fail "resubmitted: $(cat libs-cluster/slurm/manifest.txt)"
same libs-local libs-cluster
echo "ok: the hanging case cancelled, named by the collect job, and run again alone"

# ---- 3. % in the folder's name and the working folder's --------------------------------------
pct="$work/pct%j%A%%x"
mkdir -p "$work/cwd%j" && ln -sf "$controller" "$work/cwd%j/lib.so"
(cd "$work/cwd%j" && sweep ../grid.toml -o "$pct" --engine slurm --set module.library=lib.so --wait -q >/dev/null) ||
  fail "the sweep into $pct failed: $(cat "$pct"/slurm/logs/* 2>/dev/null | tail -n 5)"
read -r array collect <<<"$(tr '\n' ' ' <"$pct/slurm/jobs.txt")"
[ -s "$pct/slurm/logs/collect-$collect.out" ] || fail "no collect log in $pct/slurm/logs: $(ls "$pct/slurm/logs")"
[ -e "$pct/slurm/logs/task-${array}_0.out" ] || fail "no task log in $pct/slurm/logs: $(ls "$pct/slurm/logs")"
(cd "$work/cwd%j" && sweep ../grid.toml -o "$work/pct-local" --set module.library=lib.so -q) || fail "the local sweep failed"
same "$work/pct-local" "$pct"
echo "ok: a folder named with Slurm's patterns holds its logs, and its results are the local engine's"

# ---- 4. the cluster's MaxArraySize ---------------------------------------------------------
limit=$SLURM_TEST_MAX_ARRAY_SIZE
cases=$((limit + 10))
fits=$(((cases + limit - 1) / limit))  # the least K with ceil(cases / K) <= limit
cat >many.toml <<EOF
scenario = "base.toml"
[[axis]]
key = "plant.r"
range = { from = 0.5, to = 1.5, count = $cases }
EOF
status=0
sweep many.toml -o many --engine slurm --cases-per-task 1 -q 2>many.err || status=$?
[ "$status" -eq 2 ] && grep -qF "MaxArraySize = $limit" many.err && grep -qF -- "--cases-per-task $fits or more" many.err ||
  fail "$cases one-case tasks on a cluster of MaxArraySize $limit: status $status, $(cat many.err)"
[ ! -e many/slurm/jobs.txt ] && [ ! -e many/slurm/manifest.txt ] || fail "the refused array left files in many/slurm"
dry=$(sweep many.toml -o many --engine slurm --cases-per-task 1 --dry-run) || fail "the dry run failed: $dry"
grep -qF "warning: the cluster would refuse this array" <<<"$dry" && grep -qF "MaxArraySize = $limit" <<<"$dry" ||
  fail "the dry run did not warn of MaxArraySize $limit: $dry"
dry=$(sweep many.toml -o many --engine slurm --dry-run) || fail "the dry run failed: $dry"
read -r shown tasks per_task <<<"$(sed -n 's/^dry run: \([0-9]*\) cases in \([0-9]*\) tasks of up to \([0-9]*\);.*/\1 \2 \3/p' <<<"$dry")"
[ "$shown" = "$cases" ] && [ "$tasks" -le "$limit" ] && [ "$tasks" -eq $(((cases + per_task - 1) / per_task)) ] &&
  ! grep -q warning <<<"$dry" || fail "the default cases per task do not fit MaxArraySize $limit: $dry"
sweep many.toml -o many --engine slurm --wait -q >/dev/null || fail "the sweep of $cases cases failed"
sweep many.toml -o many-local -q || fail "the local sweep of $cases cases failed"
same many-local many
echo "ok: an array past MaxArraySize refused and warned of; the default fits, results identical"

# ---- 5. an output folder the nodes cannot see ------------------------------------------------
# This machine's /tmp: each node of the test cluster has its own.
unseen=$(mktemp -d /tmp/simhost-slurm-unseen.XXXXXX)
trap 'rm -rf "$unseen"' EXIT
status=0
sweep grid.toml -o "$unseen/out" --engine slurm --wait -q >/dev/null 2>unseen.err || status=$?
[ "$status" -eq 2 ] && grep -qF "the nodes cannot see the output folder $unseen/out: a job on the cluster (job" unseen.err &&
  grep -qF "did not find the file simhost had just written into $unseen/out/slurm" unseen.err &&
  grep -qF "nothing was submitted (--no-folder-check submits without this check)" unseen.err ||
  fail "a folder the nodes cannot see, checked: status $status, $(cat unseen.err)"
[ -z "$(ls -A "$unseen/out/slurm")" ] || fail "the refused sweep left files in its slurm folder: $(ls "$unseen/out/slurm")"
echo "ok: a folder the nodes cannot see is refused before submitting: $(cat unseen.err)"

cp "$simhost" "$unseen/simhost"
status=0
timeout 120 "$unseen/simhost" sweep grid.toml -o unseen-simhost --engine slurm -q 2>unseen-simhost.err || status=$?
[ "$status" -eq 2 ] && grep -qF "the nodes see the output folder $work/unseen-simhost but not simhost" unseen-simhost.err &&
  grep -qF "found no program to run at $unseen/simhost" unseen-simhost.err ||
  fail "a simhost the nodes cannot see: status $status, $(cat unseen-simhost.err)"
[ ! -e unseen-simhost/slurm/jobs.txt ] || fail "the refused sweep submitted its jobs"
echo "ok: a simhost the nodes cannot see is refused before submitting"

sweep grid.toml -o late --engine slurm -q --sbatch-arg=--begin=now+3600 --folder-check-timeout 2 2>late.err ||
  fail "a check that does not end in time: $(cat late.err)"
grep -qF "warning: could not check that the nodes see $work/late: the job that checks it (" late.err &&
  grep -qF "had not ended 2 s after its submission and was cancelled" late.err || fail "no warning: $(cat late.err)"
read -r array collect <<<"$(tr '\n' ' ' <late/slurm/jobs.txt)"
client scancel "$array" "$collect" || fail "scancel failed"
[ -z "$(client squeue -h -n simhost-sweep-folder-check -o %i)" ] || fail "the check's job is still in the queue"
echo "ok: a check whose job does not end in time warns, and the sweep is submitted"

status=0
sweep grid.toml -o "$unseen/out" --engine slurm --no-folder-check --wait -q >/dev/null 2>unseen.err || status=$?
[ "$status" -eq 3 ] && grep -qF "no job of the sweep wrote a log into $unseen/out/slurm/logs" unseen.err &&
  grep -qF "a file system the nodes share" unseen.err && grep -q "Slurm: JobState=FAILED" unseen.err ||
  fail "a folder the nodes cannot see: status $status, $(cat unseen.err)"
echo "ok: a folder the nodes cannot see is said as such: $(cat unseen.err)"

# ---- 6. the default cases per task, from a case's cost ---------------------------------------
cpus=$((SLURM_TEST_NODES * SLURM_TEST_CPUS))
cat >cheap.toml <<'EOF'
scenario = "base.toml"
[montecarlo]
count = 300
seed = 9
vary = { "plant.l" = { tolerance = 0.1 } }
EOF
sweep cheap.toml -o cheap --engine slurm --wait -q >cheap.out || fail "the sweep of 300 cheap cases failed: $(cat cheap.out)"
read -r tasks per_task <<<"$(sed -n 's/^submitted job array [0-9]* (300 cases in \([0-9]*\) tasks of up to \([0-9]*\)).*/\1 \2/p' cheap.out)"
# 300 over 6 CPUs is 50 a task, and a task of 50 such cases takes less than the shortest task
# aimed at (1 s): never fewer than 50, never more tasks than CPUs (the old default: 6 a task).
[ -n "$tasks" ] && [ "$per_task" -ge $((300 / cpus)) ] && [ "$tasks" -le "$cpus" ] &&
  grep -qF "$per_task cases per task" cheap.out && grep -q "a case takes [0-9.]* ms here (the mean of 8 timed)" cheap.out ||
  fail "300 cases of about 8 ms: $(cat cheap.out)"
! ls cheap/slurm | grep -q timing || fail "the timed cases left their folder: $(ls cheap/slurm)"
sweep cheap.toml -o cheap-local -q || fail "the local sweep of the cheap cases failed"
same cheap-local cheap
echo "ok: 300 cases of about 8 ms in $tasks tasks of up to $per_task: $(grep 'cases per task' cheap.out)"

cat >costly.toml <<'EOF'
scenario = "base.toml"
[set]
"run.stop" = 15.0
[[axis]]
key = "plant.r"
range = { from = 0.5, to = 1.5, count = 12 }
EOF
dry=$(sweep costly.toml -o costly --engine slurm --dry-run) || fail "the dry run of the costly cases failed: $dry"
# A case of 0.5 s to 5 s: 12 cases over 6 CPUs, 2 a task, is within 1 s to 10 s a task.
grep -qF "12 cases in 6 tasks of up to 2;" <<<"$dry" && grep -qF "one task for each of the $cpus that can run at once" <<<"$dry" ||
  fail "12 cases of about 1.3 s: $dry"
echo "ok: 12 cases of about 1.3 s, two a task: $(head -n 1 <<<"$dry")"
