#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs COMMAND on a one-node Slurm cluster of this machine, made for it alone: munged,
# slurmctld and slurmd start as this script's own processes, with the configuration, the
# state, the logs, the munge key and its socket in a private folder, and listen on free TCP
# ports of 127.0.0.1; COMMAND finds the cluster through SLURM_CONF (sbatch, squeue, scancel
# and the rest work as on any cluster). When COMMAND ends, or this script is stopped, every
# job is cancelled, the daemons stop and the folder goes. Installs Debian's slurm-wlm and
# munge when missing (scripts/deps.sh slurm). Needs root: slurmd starts each job as its user.
# Exits with COMMAND's status, or with 77 and the reason when Slurm cannot run here.
# usage: slurm-local.sh COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "slurm-local: Slurm cannot run here: $*" >&2; exit 77; }
[ $# -gt 0 ] || { echo "usage: slurm-local.sh COMMAND [ARG...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "it needs root (slurmd starts each job as the user who submitted it)"

tools=(munged mungekey slurmctld slurmd sbatch squeue scancel scontrol sinfo setpriv)
missing() { for tool in "${tools[@]}"; do command -v "$tool" >/dev/null || return 0; done; return 1; }
if missing; then
  bash "$here/deps.sh" slurm >&2 || skip "slurm-wlm and munge could not be installed"
  missing && skip "slurm-wlm or munge is installed without all of: ${tools[*]}"
fi

# Whatever the caller's shell holds for another cluster (a test run inside a Slurm job) would
# steer sbatch and the jobs elsewhere.
for name in $(compgen -e); do
  case $name in SLURM_* | SBATCH_* | SALLOC_* | SRUN_* | SQUEUE_* | SINFO_* | SCANCEL_*) unset "$name" ;; esac
done

# Munge wants its socket's folder open to all (execute), its key private.
dir=$(mktemp -d "${TMPDIR:-/tmp}/slurm-local.XXXXXX")
chmod 755 "$dir"
mkdir "$dir/state" "$dir/spool" "$dir/log"
pids=()      # the daemons, in the order they started
command_pid=

stop() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
    kill -TERM "$command_pid" 2>/dev/null
    wait "$command_pid" 2>/dev/null
  fi
  # Jobs first, while slurmd is there to end them (SIGTERM, SIGKILL after KillWait).
  if [ ${#pids[@]} -ge 2 ] && kill -0 "${pids[1]}" 2>/dev/null; then
    scancel --quiet --user "$(id -un)" 2>/dev/null
    for _ in $(seq 400); do
      [ -z "$(squeue --noheader --format=%i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A port nothing listens on (a refused connection), and not `taken`.
free_port() {
  local port taken=${1:-}
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 30000))
    [ "$port" = "$taken" ] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}
ctld_port=$(free_port) || skip "no free TCP port on 127.0.0.1"
slurmd_port=$(free_port "$ctld_port") || skip "no free TCP port on 127.0.0.1"

# This node as slurmd sees it (its cores, sockets and memory), reached on the loopback.
node=$(hostname -s) || skip "this host has no name"
hardware=$(slurmd -C 2>/dev/null | head -n1)
[[ $hardware == "NodeName=$node "* ]] || skip "slurmd -C does not describe this host: $hardware"

# Cgroups may be missing or read-only in a container: processes are tracked through /proc
# and jobs are not confined to their cores.
cat >"$dir/slurm.conf" <<EOF
ClusterName=local
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.sock
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
$hardware NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=local Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$dir/slurm.conf

logs() {
  local f
  for f in "$dir"/log/*; do echo "--- $(basename "$f")"; tail -n 15 "$f"; done
}

# Each daemon in the foreground, a child of this script, and killed should this script be
# killed (SIGKILL leaves no trap to run).
mungekey --create --keyfile="$dir/munge.key" >/dev/null 2>&1 || skip "mungekey cannot make a key"
start() { setpriv --pdeathsig KILL "$@" & pids+=("$!"); }
start munged --foreground --socket="$dir/munge.sock" --key-file="$dir/munge.key" \
  --pid-file="$dir/munged.pid" --log-file="$dir/log/munged.log" --seed-file="$dir/munge.seed" \
  >>"$dir/log/munged.out" 2>&1
for _ in $(seq 100); do [ -S "$dir/munge.sock" ] && break; sleep 0.1; done
[ -S "$dir/munge.sock" ] || skip "munged did not start: $(logs)"
start slurmctld -D >"$dir/log/slurmctld.out" 2>&1
start slurmd -D -N "$node" >"$dir/log/slurmd.out" 2>&1

# Up when the node takes jobs.
state=
for _ in $(seq 300); do
  state=$(sinfo --noheader --nodes="$node" --format=%t 2>/dev/null || true)
  [ "$state" = idle ] && break
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || skip "a daemon ended: $(logs)"; done
  sleep 0.1
done
[ "$state" = idle ] || skip "the node is not idle after 30 s (${state:-no answer}): $(logs)"

setpriv --pdeathsig TERM "$@" <&0 &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=
exit "$status"
