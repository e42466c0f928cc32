#!/usr/bin/env bash
# cluster.sh start, when a daemon dies while starting: exit status 1, a message naming the
# daemon with the tail of its log, nothing of that cluster left running, and a stop after it
# that succeeds, twice. The daemon is replaced by one that prints a line and exits; the other
# daemons are real, beside the cluster of the other tests, on ports of their own.
#
#   start_failure.sh WORK_DIR
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
readonly SKIP_STATUS=77
[ "$(id -u)" -eq 0 ] || { echo "skipped: the Slurm test cluster needs root"; exit "$SKIP_STATUS"; }
work=$1
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd -P)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A stand-in for DAEMON in BIN_DIR that fails at once; slurmd -C still reports the hardware.
write_failing_daemon() {  # BIN_DIR DAEMON
  mkdir -p "$1"
  cat >"$1/$2" <<SCRIPT
#!/bin/sh
[ "\$1" = -C ] && exec /usr/sbin/$2 "\$@"
echo "stand-in $2: gives up at once" >&2
exit 1
SCRIPT
  chmod +x "$1/$2"
}

# Whether a process of the cluster in DIR still runs: its config path is in their command
# lines, its socket folder in munged's.
cluster_processes() {  # DIR
  local proc
  for proc in /proc/[0-9]*; do
    { tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null | grep -qF "$1/" && echo "${proc#/proc/}"
  done
  return 0
}

for daemon in slurmctld slurmd; do
  bin="$work/$daemon/bin" dir="$work/$daemon/cluster"
  write_failing_daemon "$bin" "$daemon"
  status=0
  output=$(PATH="$bin:$PATH" timeout 60 bash "$here/cluster.sh" start "$dir" 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "start with a failing $daemon: exit status $status, not 1: $output"
  grep -q "^cluster.sh: $daemon ended while starting" <<<"$output" ||
    fail "start with a failing $daemon does not name it: $output"
  grep -q "stand-in $daemon: gives up at once" <<<"$output" ||
    fail "start with a failing $daemon does not show its log: $output"
  left=$(cluster_processes "$dir")
  [ -z "$left" ] || fail "start with a failing $daemon left processes running: $left"
  for attempt in 1 2; do
    bash "$here/cluster.sh" stop "$dir" || fail "stop $attempt after the failed start: exit status $?"
  done
  echo "ok: a failing $daemon is named, with its log: $(grep -m1 "^cluster.sh: " <<<"$output")"
done
