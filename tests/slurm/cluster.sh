#!/usr/bin/env bash
# A private single-node Slurm cluster on localhost, for the tests. munged, slurmctld and slurmd
# run in the foreground as background jobs of this script, so their PIDs are known; their
# config, state, logs and munge key live under DIR, and nothing in /etc is read or written.
# The folders that hold Unix sockets (munge's and slurmd's spool) are in DIR/run, a link to a
# short private folder in /tmp: a socket's path is limited to 107 bytes, and munged wants every
# folder above its socket world-executable, which a build tree under /root is not. The ports
# are picked free, so two clusters can be up at once.
#
#   cluster.sh start DIR [--stop-with-parent]
#       Starts the cluster and returns once the controller answers and the node is idle.
#       Clients then need only `source DIR/env` (it sets SLURM_CONF). --stop-with-parent also
#       stops the cluster when the process that ran this command ends (a test runner that is
#       interrupted before it calls stop).
#   cluster.sh stop DIR
#       Cancels the cluster's jobs, ends every daemon by its recorded PID (TERM, then KILL after
#       a grace) and ends any job process left behind. Safe to call twice or after a failed start.
#
# Exit status: 0 done; 1 failed (the message names the daemon and shows the tail of its log);
# 2 usage; 77 cannot run here (not root): DIR/skipped says why, and the tests skip.
set -euo pipefail

readonly SKIP_STATUS=77
readonly START_LIMIT=30     # s, for each thing start waits for
readonly STOP_GRACE=10      # s from TERM to KILL, and for the jobs to leave the queue
readonly LEFTOVER_GRACE=2   # s from TERM to KILL for job processes left without a slurmd
readonly CLIENT_TIMEOUT=10  # s, for any one Slurm or munge client call
readonly NODE=localhost
readonly PARTITION=test
readonly PARTITION_MAX_MINUTES=1440  # a day: generous for any test job
readonly MAX_ARRAY_SIZE=50  # task indices 0 to 49
readonly DAEMONS=(munged slurmctld slurmd)  # in start order
SELF=$(readlink -f "${BASH_SOURCE[0]}")
readonly SELF
export PATH=$PATH:/usr/sbin:/sbin

dir=""          # the cluster's folder, absolute
run=""          # the folder in /tmp that DIR/run links to
conf=""         # $dir/slurm.conf
stop_quietly=0  # set while a failed start cleans up after itself
started=0       # set once start has finished

usage() {  # STATUS
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$SELF"
  exit "$1"
}

say() { echo "cluster.sh: $*" >&2; }

client() { timeout "$CLIENT_TIMEOUT" "$@"; }

# ---- processes by recorded PID -----------------------------------------------------------

# The kernel's start time of a running process (clock ticks since boot), which tells it from a
# later process that got the same PID. Fails for a process that has ended, zombies included:
# whatever reaps orphans here may take its time.
start_time_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- ${stat##*) }  # the fields from the state on; the name before it may hold spaces
  [[ $1 != [ZX] ]] && echo "${20}"
}

record_pid() {  # NAME PID
  local start
  start=$(start_time_of "$2") || start=gone
  echo "$2 $start" >"$dir/pids/$1"
}

recorded_pid() {  # NAME: prints the PID if that very process still runs
  local pid start
  read -r pid start 2>/dev/null <"$dir/pids/$1" || return 1
  [ "$(start_time_of "$pid" 2>/dev/null)" = "$start" ] && echo "$pid"
}

is_running() { recorded_pid "$1" >/dev/null; }

# Sends TERM to each "PID START" given, waits for all to end, and KILLs those still there
# after GRACE seconds. A PID whose process has changed is left alone.
end_processes() {  # GRACE "PID START"...
  local grace=$1 entry pid start left
  shift
  local deadline=$((SECONDS + grace))
  for entry in "$@"; do kill -TERM "${entry% *}" 2>/dev/null || true; done
  while :; do
    left=()
    for entry in "$@"; do
      read -r pid start <<<"$entry"
      [ "$(start_time_of "$pid" 2>/dev/null)" = "$start" ] && left+=("$pid")
    done
    ((${#left[@]})) || return 0
    if ((SECONDS >= deadline)); then
      say "killing what did not end within $grace s of TERM: ${left[*]}"
      kill -KILL "${left[@]}" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
}

launch() {  # NAME COMMAND...: runs it in the background, its output in log/NAME.out
  local name=$1
  shift
  "$@" </dev/null >"$dir/log/$name.out" 2>&1 &
  record_pid "$name" $!
}

# ---- failure reports ----------------------------------------------------------------------

show_log_tail() {  # NAME
  local file
  for file in "$dir/log/$1.log" "$dir/log/$1.out"; do
    [ -s "$file" ] || continue
    echo "--- last lines of $file:" >&2
    tail -n 15 "$file" >&2
  done
}

daemon_failed() {  # NAME MESSAGE: reports and exits 1, which stops what was started
  say "$1 $2"
  show_log_tail "$1"
  exit 1
}

# On the way out of a start that did not finish, for whatever reason: stop what it started.
finish_start() {  # STATUS
  ((started || $1 == 0)) && return 0
  stop_quietly=1
  stop_cluster
}

# Polls CHECK every 0.1 s until it succeeds; fails naming DAEMON if that daemon ends or the
# limit passes first.
wait_for() {  # DAEMON WHAT CHECK...
  local daemon=$1 what=$2 deadline=$((SECONDS + START_LIMIT))
  shift 2
  until "$@"; do
    is_running "$daemon" || daemon_failed "$daemon" "ended while starting (waiting until $what)"
    ((SECONDS < deadline)) || daemon_failed "$daemon" "did not get ready within $START_LIMIT s (waiting until $what)"
    sleep 0.1
  done
}

# ---- what start needs ---------------------------------------------------------------------

missing_packages() {
  local cmd package missing=()
  for cmd in munged:munge mungekey:munge munge:munge slurmctld:slurmctld slurmd:slurmd \
             sbatch:slurm-client squeue:slurm-client scontrol:slurm-client sinfo:slurm-client \
             scancel:slurm-client; do
    package=${cmd#*:}
    command -v "${cmd%%:*}" >/dev/null || [[ " ${missing[*]} " == *" $package "* ]] ||
      missing+=("$package")
  done
  echo "${missing[*]}"
}

# slurm.conf cannot quote every character.
check_folder_name() {
  if [[ ! $dir =~ ^[A-Za-z0-9._/+-]+$ ]]; then
    say "cannot use $dir: a cluster folder's path may hold only letters, digits and . _ / + -"
    exit 1
  fi
}

# DIR/run: a fresh folder in /tmp, readable by all (munged checks), with a link to it in DIR.
make_run_folder() {
  run=$(mktemp -d /tmp/slurm-test.XXXXXX)
  chmod 0755 "$run"
  mkdir -m 0755 "$run/munge" "$run/spool"
  ln -s "$run" "$dir/run"
}

# Removes the folder DIR/run links to, if it is one that make_run_folder made, and the link.
remove_run_folder() {
  local target
  target=$(readlink "$dir/run" 2>/dev/null) || return 0
  [[ $target == /tmp/slurm-test.?????? && -d $target && -O $target ]] && rm -rf "$target"
  rm -f "$dir/run"
}

# Local TCP ports in use in any state, as four hex digits, one per line. (awk reads the files
# at once: bash's read would take one byte, and so one pass of the kernel's table, per call.)
used_ports() {
  awk 'FNR > 1 { split($2, address, ":"); print address[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null || true
}

# Two distinct free ports, below the kernel's range for outgoing connections.
pick_ports() {
  local low high first span port used picked=()
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  if ((low > 12000)); then first=10000 span=$((low - 10000)); else first=$((high + 1)) span=$((65535 - high)); fi
  used=" $(used_ports | sort -u | tr '\n' ' ') "
  port=$((first + RANDOM % span))
  while ((${#picked[@]} < 2)); do
    [[ $used == *" $(printf %04X "$port") "* ]] || picked+=("$port")
    port=$((first + (port - first + 1) % span))
  done
  echo "${picked[@]}"
}

# The node as slurmd sees the hardware: CPUs, boards, sockets, cores, threads, memory.
node_hardware() {
  local line
  line=$(client slurmd -C | head -n 1) || { say "slurmd -C could not read the machine's CPUs and memory"; exit 1; }
  echo "${line#NodeName=* }"
}

write_config() {  # CONTROLLER_PORT NODE_PORT HARDWARE
  : >"$dir/plugstack.conf"
  cat >"$conf" <<EOF
# Written by tests/slurm/cluster.sh for a private test cluster; everything lives in this folder.
ClusterName=simhost-test
SlurmctldHost=$NODE(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$run/munge/munge.socket.2
StateSaveLocation=$dir/state
SlurmdSpoolDir=$run/spool
SlurmctldPidFile=$dir/state/slurmctld.pid
SlurmdPidFile=$dir/state/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
PlugStackConfig=$dir/plugstack.conf
SlurmctldDebug=info
SlurmdDebug=info
MailProg=/bin/true
# No systemd and no cgroups here: processes are tracked by parentage, nothing is confined.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# Schedule at once, and let finished jobs go quickly: a 100-task array then takes seconds.
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0,bf_interval=1,sched_min_interval=0
Epilog=/bin/true
MinJobAge=5
KillWait=5
# A job whose dependency can never be met is cancelled; a request no node can meet is refused.
DependencyParameters=kill_invalid_depend
EnforcePartLimits=ALL
ReturnToService=2
# Far below the default 1001, so that a test can pass the limit with a few dozen cases.
MaxArraySize=$MAX_ARRAY_SIZE
NodeName=$NODE NodeAddr=127.0.0.1 NodeHostname=$NODE $3 State=UNKNOWN
PartitionName=$PARTITION Nodes=$NODE Default=YES MaxTime=$PARTITION_MAX_MINUTES State=UP
EOF
}

write_env() {  # CPUS MEMORY_MB
  local tmp="$dir/env.partial"
  {
    echo "# Source this to use the test cluster in $dir."
    printf 'export SLURM_CONF=%q\n' "$conf"
    printf 'export SLURM_TEST_CLUSTER_DIR=%q\n' "$dir"
    printf 'export SLURM_TEST_PARTITION=%q\n' "$PARTITION"
    printf 'export SLURM_TEST_PARTITION_MAX_MINUTES=%q\n' "$PARTITION_MAX_MINUTES"
    printf 'export SLURM_TEST_CPUS=%q\n' "$1"
    printf 'export SLURM_TEST_MEMORY_MB=%q\n' "$2"
    printf 'export SLURM_TEST_MAX_ARRAY_SIZE=%q\n' "$MAX_ARRAY_SIZE"
  } >"$tmp"
  mv "$tmp" "$dir/env"
}

# ---- readiness checks ---------------------------------------------------------------------

munge_answers() { client munge -n -S "$run/munge/munge.socket.2" >/dev/null 2>&1; }

port_answers() { timeout 1 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

controller_answers() { client scontrol ping 2>/dev/null | grep -q 'is UP'; }

node_is_idle() {
  local state
  state=$(client sinfo -h -N -n "$NODE" -o %T 2>/dev/null) || return 1
  case $state in
    idle) return 0 ;;
    *drain* | *inval* | *fail*)
      daemon_failed slurmd "registered, but the controller set the node $state: $(client sinfo -h -N -n "$NODE" -o %E 2>/dev/null)" ;;
  esac
  return 1
}

# ---- start and stop -----------------------------------------------------------------------

any_daemon_running() {
  local name
  for name in "${DAEMONS[@]}" watch; do is_running "$name" && return 0; done
  return 1
}

skip() {
  echo "$1" >"$dir/skipped"
  say "skipped: $1"
  exit "$SKIP_STATUS"
}

# Ends the cluster when the process that ran start ends without stopping it.
stop_with_parent() {
  local parent=$PPID parent_start
  parent_start=$(start_time_of "$parent") || return 0
  (
    while [ "$(start_time_of "$parent" 2>/dev/null)" = "$parent_start" ] && [ -e "$dir/pids/watch" ]; do
      sleep 1
    done
    if [ -e "$dir/pids/watch" ]; then
      rm -f "$dir/pids/watch"
      "$SELF" stop "$dir"
    fi
  ) </dev/null >>"$dir/log/watch.out" 2>&1 &
  record_pid watch $!
}

start_cluster() {
  local with_parent=$1 missing hardware cpus memory ports
  rm -f "$dir/skipped"
  missing=$(missing_packages)
  if [ "$(id -u)" -ne 0 ]; then
    skip "the Slurm test cluster needs root (slurmd starts jobs as their users)${missing:+; also missing: $missing}"
  fi
  if [ -n "$missing" ]; then
    say "missing Debian packages: $missing (scripts/test installs them: apt-get install --no-install-recommends $missing)"
    exit 1
  fi
  check_folder_name
  if any_daemon_running; then
    say "a cluster is already running in $dir: stop it first ($SELF stop $dir)"
    exit 1
  fi
  remove_run_folder
  rm -rf "$dir/munge" "$dir/state" "$dir/log" "$dir/pids" "$dir/env" "$conf" "$dir/plugstack.conf"
  mkdir -p "$dir/munge" "$dir/state" "$dir/log" "$dir/pids"
  trap 'finish_start $?' EXIT
  trap 'exit 130' INT TERM
  make_run_folder
  export SLURM_CONF=$conf

  client mungekey --create --keyfile="$dir/munge/munge.key"
  launch munged munged --foreground --socket="$run/munge/munge.socket.2" \
    --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --seed-file="$dir/munge/munged.seed"  # in the foreground it logs to stderr: log/munged.out
  wait_for munged "it hands out credentials" munge_answers

  hardware=$(node_hardware)
  [[ $hardware =~ CPUs=([0-9]+) ]] && cpus=${BASH_REMATCH[1]}
  [[ $hardware =~ RealMemory=([0-9]+) ]] && memory=${BASH_REMATCH[1]}
  if [ -z "${cpus:-}" ] || [ -z "${memory:-}" ]; then
    say "slurmd -C gave no CPU count or memory: $hardware"
    exit 1
  fi
  read -r -a ports <<<"$(pick_ports)"
  write_config "${ports[0]}" "${ports[1]}" "$hardware"

  launch slurmctld slurmctld -D -f "$conf"
  wait_for slurmctld "it listens on port ${ports[0]}" port_answers "${ports[0]}"
  wait_for slurmctld "scontrol ping answers" controller_answers

  launch slurmd slurmd -D -f "$conf" -N "$NODE"
  wait_for slurmd "node $NODE is idle" node_is_idle

  ((with_parent)) && stop_with_parent
  write_env "$cpus" "$memory"
  started=1
  echo "cluster.sh: Slurm is up in $dir (controller port ${ports[0]}, node $NODE: $cpus CPUs, $memory MB); source $dir/env"
}

# Jobs still in the queue are cancelled while slurmd can still end their processes properly.
cancel_jobs() {
  is_running slurmctld || return 0
  local jobs deadline=$((SECONDS + STOP_GRACE))
  jobs=$(client squeue -h -o %F 2>/dev/null | sort -u) || return 0
  [ -n "$jobs" ] || return 0
  # shellcheck disable=SC2086
  client scancel $jobs 2>/dev/null || true
  while [ -n "$(client squeue -h -o %F 2>/dev/null)" ] && ((SECONDS < deadline)); do sleep 0.2; done
}

# Job steps and job processes of this cluster that outlived their slurmd: slurmstepd, started
# with slurmd's environment, and the processes of a job, whose environment names the job.
# Both carry this cluster's SLURM_CONF; a shell that merely sourced DIR/env does not count.
leftover_processes() {
  local proc environment
  for proc in /proc/[0-9]*; do
    environment=$({ tr '\0' '\n' <"$proc/environ"; } 2>/dev/null) || continue
    grep -qxF "SLURM_CONF=$conf" <<<"$environment" || continue
    if grep -q '^SLURM_JOB_ID=' <<<"$environment" || [[ $(readlink "$proc/exe" 2>/dev/null) == */slurmstepd* ]]; then
      echo "${proc#/proc/}"
    fi
  done
  return 0
}

stop_cluster() {
  [ -d "$dir/pids" ] || { ((stop_quietly)) || say "no cluster running in $dir"; return 0; }
  export SLURM_CONF=$conf
  local name pid start daemons=() leftovers=()
  cancel_jobs
  # The daemons need nothing from each other to shut down, so they are ended together.
  for name in watch "${DAEMONS[@]}"; do
    pid=$(recorded_pid "$name") && read -r _ start <"$dir/pids/$name" && daemons+=("$pid $start")
  done
  end_processes "$STOP_GRACE" "${daemons[@]}"
  for pid in $(leftover_processes); do
    start=$(start_time_of "$pid") && leftovers+=("$pid $start")
  done
  if ((${#leftovers[@]})); then
    say "ending processes the cluster left behind: ${leftovers[*]% *}"
    end_processes "$LEFTOVER_GRACE" "${leftovers[@]}"
  fi
  remove_run_folder
  rm -rf "$dir/env" "$dir/pids"
  ((stop_quietly)) || say "stopped the cluster in $dir (logs kept in $dir/log)"
}

main() {
  case ${1:-} in -h | --help) usage 0 ;; esac
  [ $# -ge 2 ] || usage 2
  local command=$1 with_parent=0
  case $command in start | stop) ;; *) usage 2 ;; esac
  if [ "$command" = start ]; then
    mkdir -p "$2"
  elif [ ! -d "$2" ]; then
    say "no cluster in $2"
    return 0
  fi
  dir=$(cd "$2" && pwd -P)
  conf=$dir/slurm.conf
  shift 2
  while [ $# -gt 0 ]; do
    case $1 in
      --stop-with-parent) [ "$command" = start ] || usage 2; with_parent=1 ;;
      *) usage 2 ;;
    esac
    shift
  done
  case $command in
    start) start_cluster "$with_parent" ;;
    stop) stop_cluster ;;
  esac
}

main "$@"
