# A one-node SLURM cluster on this machine for the tests: munged, slurmctld and slurmd with
# their state, sockets, logs and configuration under one temporary directory, talking over
# the loopback address only. Source it, then
#   cluster_start DIR   starts the daemons (0 once the node accepts jobs; 1 otherwise, with
#                       the daemons' logs printed)
#   cluster_stop        stops every daemon it started, by pid (call it from an EXIT trap)
# cluster_start exports SLURM_CONF, so sbatch, scontrol and scancel reach this cluster.
# It must run as root (the daemons switch to the job's user).
#
# The cluster never uses the machine's host name, which need not resolve (a fresh root
# whose /etc/hosts does not name it): its one node is CLUSTER_NODE on 127.0.0.1, and since
# slurmctld and slurmd look up their own host name to bind to it on the loopback address,
# each runs in a UTS and mount namespace of its own, whose host name is CLUSTER_NODE and
# whose /etc/hosts (bound over the machine's in that namespace only) names it.

CLUSTER_DIR=""
CLUSTER_NODE=corvane-node
CLUSTER_PIDS=()

# A TCP port free on the loopback address now.
cluster_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

cluster_logs() {
  local f
  for f in "$CLUSTER_DIR"/munged.log "$CLUSTER_DIR"/slurmctld.log "$CLUSTER_DIR"/slurmd.log \
           "$CLUSTER_DIR"/*.stderr; do
    [ -f "$f" ] || continue
    echo "----- $f (last 40 lines)"
    tail -n 40 "$f"
  done
}

# cluster_wait SECONDS COMMAND...: runs the command every 0.2 s until it succeeds.
cluster_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# cluster_daemon NAME COMMAND...: starts a daemon in the foreground of a background job.
cluster_daemon() {
  local name=$1
  shift
  "$@" >"$CLUSTER_DIR/$name.stdout" 2>"$CLUSTER_DIR/$name.stderr" </dev/null &
  CLUSTER_PIDS+=("$!")
}

cluster_start() {
  CLUSTER_DIR=$1
  local d=$CLUSTER_DIR
  mkdir -p "$d/munge" "$d/state" "$d/spool" "$d/etc"
  chmod 700 "$d" "$d/munge"
  if [ "$(id -u)" -ne 0 ]; then
    echo "the SLURM test cluster needs root"
    return 1
  fi
  local missing=""
  for tool in munged slurmctld slurmd sbatch scontrol scancel unshare hostname; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
  done
  if [ -n "$missing" ]; then
    echo "missing:$missing (tools/install-deps.sh installs them)"
    return 1
  fi
  # The prefix that runs a command as if on the cluster's node (see above); unshare and sh
  # exec, so the command keeps the pid of the background job.
  { cat /etc/hosts 2>/dev/null; echo "127.0.0.1 $CLUSTER_NODE"; } >"$d/etc/hosts"
  local on_node=(unshare --mount --uts -- /bin/sh -c
    'hostname "$1" && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
    sh "$CLUSTER_NODE" "$d/etc/hosts")
  if ! "${on_node[@]}" true 2>"$d/namespace.stderr"; then
    echo "the SLURM test cluster cannot give its daemons a host name of their own" \
      "(unshare --mount --uts): $(cat "$d/namespace.stderr")"
    return 1
  fi

  dd if=/dev/urandom of="$d/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$d/munge/munge.key"
  # --force: munged wants every user to reach its socket's directory, but here only root
  # does, inside the test's private temporary directory.
  cluster_daemon munged munged --foreground --force --key-file="$d/munge/munge.key" \
    --socket="$d/munge/munge.socket" --pid-file="$d/munge/munged.pid" \
    --log-file="$d/munged.log" --seed-file="$d/munge/munged.seed"
  if ! cluster_wait 20 test -S "$d/munge/munge.socket"; then
    echo "munged did not start"
    cluster_logs
    return 1
  fi

  local host=$CLUSTER_NODE cpus mem ctld_port slurmd_port
  cpus=$(nproc)
  mem=$(awk '/MemTotal/ { print int($2 / 1024 / 2) }' /proc/meminfo)
  ctld_port=$(cluster_free_port)
  slurmd_port=$(cluster_free_port)
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(cluster_free_port); done
  cat >"$d/etc/slurm.conf" <<EOF
ClusterName=corvanetest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
AuthType=auth/munge
AuthInfo=socket=$d/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/slurmctld.log
SlurmdLogFile=$d/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MinJobAge=600
SlurmdTimeout=60
InactiveLimit=0
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 NodeHostname=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$d/etc/slurm.conf"
  cluster_daemon slurmctld "${on_node[@]}" slurmctld -D -i -f "$SLURM_CONF"
  if ! cluster_wait 30 scontrol ping; then
    echo "slurmctld did not answer"
    cluster_logs
    return 1
  fi
  cluster_daemon slurmd "${on_node[@]}" slurmd -D -N "$host" -f "$SLURM_CONF"
  if ! cluster_wait 60 cluster_node_idle "$host"; then
    echo "the node did not become idle"
    scontrol show node "$host" 2>&1
    cluster_logs
    return 1
  fi
}

# No job queued or running, and no job step's socket left in the spool directory.
cluster_queue_empty() {
  [ -z "$(squeue -h -o %i 2>/dev/null)" ] && ! compgen -G "$CLUSTER_DIR/spool/${CLUSTER_NODE}_*" >/dev/null
}

cluster_node_idle() {
  scontrol show node "$1" 2>/dev/null | grep -q 'State=IDLE'
}

cluster_stop() {
  local pid i
  # Jobs still queued or running are cancelled and given time to end, so that no job step
  # outlives its daemons.
  if [ ${#CLUSTER_PIDS[@]} -gt 0 ] && scontrol ping >/dev/null 2>&1; then
    local jobs
    jobs=$(squeue -h -o %i 2>/dev/null)
    [ -z "$jobs" ] || scancel $jobs 2>/dev/null
    cluster_wait 30 cluster_queue_empty
  fi
  # slurmd first (it ends its job steps), then the controller, then munged.
  for ((i = ${#CLUSTER_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${CLUSTER_PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  CLUSTER_PIDS=()
}
