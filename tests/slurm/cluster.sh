#!/usr/bin/env bash
# A private Slurm cluster of one controller and NODES compute nodes on this machine, for the
# tests. Each node runs in network, hostname (UTS), mount and PID namespaces of its own, as
# the nodes of a real cluster: its own address on a bridge of a private test range
# (10.200.X.0/24, nothing routed beyond it), its own host name (n1, n2...), its own /tmp and
# process numbers; the rest of the file system (the build tree, the tests' folders) is shared
# as a cluster shares its file system. Each node's PID 1 starts the node's munged (the shared
# key) and becomes its slurmd; ending it ends everything the node ran. The controller's
# munged and slurmctld (its own host name, ctl, on the bridge's address) run in this
# machine's network, where the clients run. Config, state, logs and the munge key live under
# DIR, and nothing in /etc is read or written (each namespace sees DIR/hosts as /etc/hosts).
# The folders that hold Unix sockets (munge's, slurmd's spool) are in DIR/run, a link to a
# short private folder in /tmp: a socket's path is limited to 107 bytes, and munged wants
# every folder above its socket world-executable, which a build tree under /root is not. A
# node sees its own copy of that folder under the same name in its own /tmp. The ports, the
# bridge's range and the names of the bridge and the namespaces are picked free, so two
# clusters can be up at once.
#
#   cluster.sh start DIR [--stop-with-parent]
#       Starts the cluster and returns once the controller answers and every node is idle.
#       Clients then need only `source DIR/env` (it sets SLURM_CONF). --stop-with-parent also
#       stops the cluster when the process that ran this command ends (a test runner that is
#       interrupted before it calls stop).
#   cluster.sh stop DIR
#       Cancels the cluster's jobs, ends every daemon and node by its recorded PID (TERM,
#       then KILL after a grace; a node's namespace goes with its PID 1), ends any job
#       process left behind and removes the bridge and the network namespaces. Safe to call
#       twice or after a failed start.
#
# Exit status: 0 done; 1 failed (the message names the daemon and shows the tail of its log);
# 2 usage; 77 cannot run here (not root): DIR/skipped says why, and the tests skip.
set -euo pipefail

readonly SKIP_STATUS=77
readonly START_LIMIT=30     # s, for each thing start waits for
readonly STOP_GRACE=10      # s from TERM to KILL, and for the jobs to leave the queue
readonly LEFTOVER_GRACE=2   # s from TERM to KILL for job processes left without a slurmd
readonly CLIENT_TIMEOUT=10  # s, for any one Slurm or munge client call
readonly NODES=3
readonly NODE_CPUS=2        # each node's, whatever the machine has: light on a CI of two cores
readonly NODE_MEMORY_MB=1000
readonly CONTROLLER=ctl
readonly PARTITION=test
readonly PARTITION_MAX_MINUTES=1440  # a day: generous for any test job
readonly MAX_ARRAY_SIZE=50  # task indices 0 to 49
DAEMONS=(munged slurmctld)  # in start order; the nodes after them, slurmd-n1...
for ((i = 1; i <= NODES; ++i)); do DAEMONS+=("slurmd-n$i"); done
readonly DAEMONS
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
  local on=""
  [[ $1 == slurmd-* ]] && on=" on node ${1#slurmd-}"
  say "${1%%-*} $2$on"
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
             scancel:slurm-client ip:iproute2 nsenter:util-linux unshare:util-linux; do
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

# The folder of /tmp that holds DIR, when DIR is under /tmp (a clone or build tree there): each
# node's own /tmp shows it, bound to the machine's, so that the cluster's folder, the build
# tree and the tests' folders beside it are one file system for all; empty otherwise.
shared_tmp_folder() {
  [[ $dir == /tmp/?* ]] || return 0
  local top=${dir#/tmp/}
  echo "${top%%/*}"
}

# DIR/run: a fresh folder in /tmp, readable by all (munged checks), with a link to it in DIR.
# Each node's own /tmp is run/nodes/NODE, and holds a folder of run's name with the node's
# own munge and spool folders: the same paths in slurm.conf name each node's own.
make_run_folder() {
  local node base shared
  run=$(mktemp -d /tmp/slurm-test.XXXXXX)
  base=${run#/tmp/}
  chmod 0755 "$run"
  mkdir -m 0755 "$run/munge" "$run/spool" "$run/nodes"
  shared=$(shared_tmp_folder)
  for node in $(node_names); do
    mkdir -m 1777 "$run/nodes/$node"
    mkdir -m 0755 "$run/nodes/$node/$base" "$run/nodes/$node/$base/munge" "$run/nodes/$node/$base/spool"
    [ -z "$shared" ] || mkdir -m 0755 "$run/nodes/$node/$shared"
  done
  ln -s "$run" "$dir/run"
}

# Removes the folder DIR/run links to, if it is one that make_run_folder made, and the link.
remove_run_folder() {
  local target
  target=$(readlink "$dir/run" 2>/dev/null) || return 0
  [[ $target == /tmp/slurm-test.?????? && -d $target && -O $target ]] && rm -rf "$target"
  rm -f "$dir/run"
}

node_names() { local i; for ((i = 1; i <= NODES; ++i)); do echo "n$i"; done; }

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

# ---- the network: a bridge on a private range, a namespace per node --------------------
# DIR/net records what was made (the bridge, the namespaces), so that stop removes exactly
# that; a name is recorded before it is made.

net_prefix=""  # 10.200.X: the bridge is .1, node nI is .(10 + I)

node_address() { echo "$net_prefix.$((10 + ${1#n}))"; }

# A range 10.200.X.0/24 that no address or route of this machine uses.
pick_range() {
  local used third tries
  used=" $(ip -4 -o addr show 2>/dev/null | awk '{print $4}' | tr '\n' ' ') $(ip -4 route show 2>/dev/null | awk '{print $1}' | tr '\n' ' ') "
  for ((tries = 0; tries < 250; ++tries)); do
    third=$((1 + RANDOM % 250))
    [[ $used == *" 10.200.$third."* ]] || { echo "10.200.$third"; return 0; }
  done
  say "no free range 10.200.X.0/24 for the cluster's bridge"
  exit 1
}

net_up() {
  local id node ns veth
  id=$(printf '%04x%02x' $((RANDOM % 65536)) $((RANDOM % 256)))
  net_prefix=$(pick_range)
  echo "bridge shb$id" >>"$dir/net"
  ip link add "shb$id" type bridge || { say "cannot make the bridge shb$id (ip link add ... type bridge)"; exit 1; }
  ip addr add "$net_prefix.1/24" dev "shb$id"
  ip link set "shb$id" up
  for node in $(node_names); do
    ns=shn$id-$node veth=shv$id${node#n}
    echo "netns $ns" >>"$dir/net"
    ip netns add "$ns"
    ip link add "$veth" type veth peer name eth0 netns "$ns"
    ip link set "$veth" master "shb$id" up
    ip -n "$ns" addr add "$(node_address "$node")/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    echo "$ns" >"$dir/netns-$node"
  done
}

net_down() {
  [ -e "$dir/net" ] || return 0
  local kind name
  while read -r kind name; do
    case $kind in
      netns) ip netns del "$name" 2>/dev/null || true ;;
      bridge) ip link del "$name" 2>/dev/null || true ;;
    esac
  done <"$dir/net"
  rm -f "$dir/net" "$dir"/netns-n*
}

write_hosts() {
  local node
  {
    echo "127.0.0.1 localhost"
    echo "$net_prefix.1 $CONTROLLER"
    for node in $(node_names); do echo "$(node_address "$node") $node"; done
  } >"$dir/hosts"
}

write_config() {  # CONTROLLER_PORT NODE_PORT
  local node
  : >"$dir/plugstack.conf"
  cat >"$conf" <<EOF
# Written by tests/slurm/cluster.sh for a private test cluster; everything lives in this folder.
ClusterName=simhost-test
SlurmctldHost=$CONTROLLER($net_prefix.1)
SlurmctldPort=$1
SlurmdPort=$2
CommunicationParameters=NoCtldInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$run/munge/munge.socket.2
StateSaveLocation=$dir/state
# In each node's own /tmp: its own spool and PID file (a second slurmd that finds the first
# one's PID file ends it).
SlurmdSpoolDir=$run/spool
SlurmctldPidFile=$dir/state/slurmctld.pid
SlurmdPidFile=$run/spool/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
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
SlurmdTimeout=20
# A job whose dependency can never be met is cancelled; a request no node can meet is refused.
DependencyParameters=kill_invalid_depend
EnforcePartLimits=ALL
ReturnToService=2
# Far below the default 1001, so that a test can pass the limit with a few dozen cases.
MaxArraySize=$MAX_ARRAY_SIZE
# The nodes are as this file says, whatever the machine has: a CI machine of two cores runs
# all of them.
SlurmdParameters=config_overrides
EOF
  for node in $(node_names); do
    echo "NodeName=$node NodeAddr=$(node_address "$node") NodeHostname=$node CPUs=$NODE_CPUS RealMemory=$NODE_MEMORY_MB State=UNKNOWN" >>"$conf"
  done
  echo "PartitionName=$PARTITION Nodes=n[1-$NODES] Default=YES MaxTime=$PARTITION_MAX_MINUTES State=UP" >>"$conf"
}

write_env() {
  local tmp="$dir/env.partial"
  {
    echo "# Source this to use the test cluster in $dir."
    printf 'export SLURM_CONF=%q\n' "$conf"
    printf 'export SLURM_TEST_CLUSTER_DIR=%q\n' "$dir"
    printf 'export SLURM_TEST_PARTITION=%q\n' "$PARTITION"
    printf 'export SLURM_TEST_PARTITION_MAX_MINUTES=%q\n' "$PARTITION_MAX_MINUTES"
    printf 'export SLURM_TEST_NODES=%q\n' "$NODES"
    printf 'export SLURM_TEST_CPUS=%q\n' "$NODE_CPUS"
    printf 'export SLURM_TEST_MEMORY_MB=%q\n' "$NODE_MEMORY_MB"
    printf 'export SLURM_TEST_MAX_ARRAY_SIZE=%q\n' "$MAX_ARRAY_SIZE"
  } >"$tmp"
  mv "$tmp" "$dir/env"
}

# ---- a node: PID 1 of its namespaces ------------------------------------------------------

# Runs as PID 1 of the node's PID namespace, in its own mount and UTS namespaces and its
# network namespace: names the node, gives it its own /tmp and /etc/hosts, starts its
# munged and becomes its slurmd. When it ends, the kernel ends every process of the node.
node_init() {  # NODE
  local node=$1 deadline=$((SECONDS + START_LIMIT))
  # Never this machine's own host name and mounts: only PID 1 of a fresh namespace goes on.
  [ $$ -eq 1 ] || { echo "node-init runs only as PID 1 of a node's namespaces" >&2; exit 2; }
  run=$(readlink "$dir/run")
  hostname "$node"
  mount --bind "$dir/hosts" /etc/hosts
  # The machine's folder of /tmp that holds DIR, bound into the node's own /tmp first, so that
  # the node's /tmp (with that mount under it: --rbind) still shows it.
  local shared
  shared=$(shared_tmp_folder)
  [ -z "$shared" ] || mount --bind "/tmp/$shared" "$run/nodes/$node/$shared"
  mount --rbind "$run/nodes/$node" /tmp
  munged --foreground --socket="$run/munge/munge.socket.2" --key-file="$dir/munge/munge.key" \
    --pid-file="$run/munge/munged.pid" --seed-file="$run/munge/munged.seed" \
    </dev/null >"$dir/log/munged-$node.out" 2>&1 &
  until munge_answers; do
    if ! kill -0 $! 2>/dev/null || ((SECONDS >= deadline)); then
      echo "the node's munged did not start; its output:"
      cat "$dir/log/munged-$node.out"
      exit 1
    fi
    sleep 0.1
  done
  exec slurmd -D -f "$conf" -N "$node"
}

launch_node() {  # NODE
  launch "slurmd-$1" nsenter --net="/run/netns/$(cat "$dir/netns-$1")" \
    unshare --uts --mount --pid --fork --kill-child --mount-proc --propagation private \
    bash "$SELF" node-init "$dir" "$1"
}

# The controller: its own host name and /etc/hosts, on this machine's network. The inner
# shell checks that its namespaces are not this machine's before it changes either.
# shellcheck disable=SC2016 # the words are the inner shell's arguments
launch_controller() {
  launch slurmctld unshare --uts --mount --propagation private \
    bash -c '[ "$(readlink /proc/self/ns/uts)" != "$4" ] && [ "$(readlink /proc/self/ns/mnt)" != "$5" ] &&
             hostname "$1" && mount --bind "$2" /etc/hosts && exec slurmctld -D -f "$3"' \
    controller "$CONTROLLER" "$dir/hosts" "$conf" "$(readlink /proc/self/ns/uts)" "$(readlink /proc/self/ns/mnt)"
}

# ---- readiness checks ---------------------------------------------------------------------

munge_answers() { client munge -n -S "$run/munge/munge.socket.2" >/dev/null 2>&1; }

port_answers() { timeout 1 bash -c ": >/dev/tcp/$net_prefix.1/$1" 2>/dev/null; }

controller_answers() { client scontrol ping 2>/dev/null | grep -q 'is UP'; }

node_is_idle() {  # NODE
  local state
  state=$(client sinfo -h -N -n "$1" -o %T 2>/dev/null) || return 1
  case $state in
    idle) return 0 ;;
    *drain* | *inval* | *fail*)
      daemon_failed "slurmd-$1" "registered, but the controller set the node $state: $(client sinfo -h -N -n "$1" -o %E 2>/dev/null)" ;;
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
  local with_parent=$1 missing ports node
  rm -f "$dir/skipped"
  missing=$(missing_packages)
  if [ "$(id -u)" -ne 0 ]; then
    skip "the Slurm test cluster needs root (slurmd starts jobs as their users; the nodes are namespaces)${missing:+; also missing: $missing}"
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
  net_down
  remove_run_folder
  rm -rf "$dir/munge" "$dir/state" "$dir/log" "$dir/pids" "$dir/env" "$conf" "$dir/plugstack.conf" "$dir/hosts"
  mkdir -p "$dir/munge" "$dir/state" "$dir/log" "$dir/pids"
  trap 'finish_start $?' EXIT
  trap 'exit 130' INT TERM
  make_run_folder
  export SLURM_CONF=$conf
  net_up
  write_hosts

  client mungekey --create --keyfile="$dir/munge/munge.key"
  launch munged munged --foreground --socket="$run/munge/munge.socket.2" \
    --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --seed-file="$dir/munge/munged.seed"  # in the foreground it logs to stderr: log/munged.out
  wait_for munged "it hands out credentials" munge_answers

  read -r -a ports <<<"$(pick_ports)"
  write_config "${ports[0]}" "${ports[1]}"

  launch_controller
  wait_for slurmctld "it listens on $net_prefix.1 port ${ports[0]}" port_answers "${ports[0]}"
  wait_for slurmctld "scontrol ping answers" controller_answers

  for node in $(node_names); do launch_node "$node"; done
  for node in $(node_names); do wait_for "slurmd-$node" "node $node is idle" node_is_idle "$node"; done

  ((with_parent)) && stop_with_parent
  write_env
  started=1
  echo "cluster.sh: Slurm is up in $dir (controller $CONTROLLER at $net_prefix.1 port ${ports[0]}; nodes n1-n$NODES at $net_prefix.11-$((10 + NODES)), $NODE_CPUS CPUs and $NODE_MEMORY_MB MB each); source $dir/env"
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

# Ends the nodes at once, their jobs cancelled: KILL to each node's PID 1 (its slurmd, which
# takes no TERM from outside its namespace, as no PID 1 does without a handler) ends every
# process of the node, and the unshare that waited for it ends too.
end_nodes() {
  local name pid child left deadline=$((SECONDS + STOP_GRACE))
  for name in "${DAEMONS[@]}"; do
    [[ $name == slurmd-* ]] || continue
    pid=$(recorded_pid "$name") || continue
    read -r child _ <"/proc/$pid/task/$pid/children" 2>/dev/null && kill -KILL "$child" 2>/dev/null
    kill -KILL "$pid" 2>/dev/null || true
  done
  while :; do
    left=0
    for name in "${DAEMONS[@]}"; do [[ $name == slurmd-* ]] && is_running "$name" && left=1; done
    ((left && SECONDS < deadline)) || return 0
    sleep 0.1
  done
}

stop_cluster() {
  [ -d "$dir/pids" ] || { net_down; ((stop_quietly)) || say "no cluster running in $dir"; return 0; }
  export SLURM_CONF=$conf
  local name pid start daemons=() leftovers=()
  cancel_jobs
  end_nodes
  # The other daemons need nothing from each other to shut down, so they are ended together.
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
  net_down
  remove_run_folder
  rm -rf "$dir/env" "$dir/pids"
  ((stop_quietly)) || say "stopped the cluster in $dir (logs kept in $dir/log)"
}

main() {
  case ${1:-} in -h | --help) usage 0 ;; esac
  [ $# -ge 2 ] || usage 2
  local command=$1 with_parent=0
  if [ "$command" = node-init ] && [ $# -eq 3 ]; then  # internal: a node's PID 1 (launch_node)
    dir=$2 conf=$2/slurm.conf
    node_init "$3"
  fi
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
