#!/bin/sh
# The README's Slurm recipe on a one-node cluster of this machine: munged,
# slurmctld and slurmd started in a scratch folder, inside private PID, mount
# and (where possible) network namespaces, so that every daemon ends with the
# test whatever happens. It submits the job scripts and the submission
# commands the README shows, waits for the array and the merge job, and
# checks the merged lines against the 8 single seeded runs and the summary
# against vqtool stats on them.
# Arguments: tarven, vqtool, the training set, the folder of the job scripts,
# the README, a work folder. Exit status 77 (a skip) without Slurm and munge,
# without root, or where the namespaces cannot be made.
set -eu
if [ "${1:-}" != --inside ]; then
  for program in slurmctld slurmd sbatch squeue sinfo munged unshare runuser; do
    if ! command -v "$program" >/dev/null 2>&1; then
      echo "SKIP: $program not found (apt-get install slurmctld slurmd slurm-client munge)"
      exit 77
    fi
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: starting munged and slurmd needs root"
    exit 77
  fi
  network=--net
  if ! command -v ip >/dev/null 2>&1 || ! unshare --pid --fork --mount-proc --net true 2>/dev/null; then
    network=
    if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
      echo "SKIP: cannot create a private PID namespace (unshare --pid --fork --mount-proc)"
      exit 77
    fi
  fi
  # The namespace's first process is this script again; when it ends, or
  # when the timeout ends unshare, the kernel ends every process inside.
  exec timeout -k 5 45 unshare --pid --fork --kill-child --mount-proc $network \
    sh "$0" --inside "$network" "$@"
fi
shift
network=$1
TARVEN=$2
VQTOOL=$3
SET=$4
SCRIPTS=$5
README=$6
WORK=$7
STATE=$WORK/state

fail() {
  echo "FAIL: $*" >&2
  for log in "$WORK"/munge/*.log "$STATE"/*.log "$WORK"/jobs/*.log; do
    [ -f "$log" ] || continue
    echo "== $log" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

if [ -n "$network" ]; then
  # The private network has loopback only, which name lookups with
  # AI_ADDRCONFIG count as no IPv4 at all unless a second address is there.
  ip link set lo up && ip addr add 127.0.0.2/8 dev lo || fail "cannot set up the loopback network"
fi

rm -rf "$WORK"
mkdir -p "$WORK/state" "$WORK/spool" "$WORK/munge" "$WORK/socket" "$WORK/jobs" "$WORK/bin"
chmod 755 "$WORK"

# The README shows the job scripts and the submission commands as they are.
for script in study.sbatch merge.sbatch submit.sh; do
  if ! sed 's/^/    /; s/^ *$//' "$SCRIPTS/$script" > "$WORK/block"; then
    fail "cannot read $SCRIPTS/$script"
  fi
  if ! awk -v block="$WORK/block" '
      BEGIN { while ((getline line < block) > 0) want[++n] = line }
      { text[++m] = $0 }
      END {
        for (s = 1; s + n - 1 <= m; s++) {
          for (i = 1; i <= n && text[s + i - 1] == want[i]; i++) {}
          if (i > n) exit 0
        }
        exit 1
      }' "$README"; then
    fail "the README does not show $script as it is"
  fi
done

pids=
stop() {
  # slurmd, slurmctld, munged: munged last, since the others still talk
  # through it while they end.
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
}
trap stop EXIT
trap 'exit 1' INT TERM

# Slurm's own ports in a network of the test's own; two free ones of this
# machine's loopback otherwise.
CTLD_PORT=6817
SLURMD_PORT=6818
if [ -z "$network" ]; then
  free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  }
  CTLD_PORT=$(free_port) && SLURMD_PORT=$(free_port) || fail "no free ports found (python3)"
  while [ "$SLURMD_PORT" = "$CTLD_PORT" ]; do SLURMD_PORT=$(free_port); done
fi

# munged refuses root: its key, log, seed and socket belong to the munge
# user; the key's folder is its own, the socket's open to every user.
dd if=/dev/urandom of="$WORK/munge/munge.key" bs=1024 count=1 2>/dev/null
chown -R munge: "$WORK/munge" "$WORK/socket"
chmod 700 "$WORK/munge"
chmod 755 "$WORK/socket"
chmod 400 "$WORK/munge/munge.key"
SOCKET=$WORK/socket/munge.socket
runuser -u munge -- munged --socket="$SOCKET" --key-file="$WORK/munge/munge.key" \
  --log-file="$WORK/munge/munged.log" --pid-file="$WORK/munge/munged.pid" \
  --seed-file="$WORK/munge/munged.seed" --num-threads=2 ||
  fail "munged did not start: $(cat "$WORK/munge/munged.log" 2>/dev/null)"
pids=$(cat "$WORK/munge/munged.pid")

# Both daemons bind their own address (127.0.0.1) only, not every address;
# all state, spool, logs and pid files stay in the scratch folder.
cat > "$STATE/slurm.conf" <<CONF
ClusterName=tarventest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$SOCKET
CredType=cred/munge
StateSaveLocation=$STATE
SlurmdSpoolDir=$WORK/spool
SlurmctldPidFile=$STATE/slurmctld.pid
SlurmdPidFile=$STATE/slurmd.pid
SlurmctldLogFile=$STATE/slurmctld.log
SlurmdLogFile=$STATE/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0,sched_interval=1
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=10
SlurmdTimeout=10
InactiveLimit=0
KillWait=2
NodeName=tarven NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=test Nodes=tarven Default=YES MaxTime=10 State=UP
CONF
export SLURM_CONF=$STATE/slurm.conf

slurmctld -D -i > "$STATE/slurmctld.out" 2>&1 &
pids="$! $pids"
slurmd -D -N tarven > "$STATE/slurmd.out" 2>&1 &
pids="$! $pids"

# The jobs find tarven and vqtool on the PATH and the training set in their
# folder, as the README has them.
ln -s "$TARVEN" "$WORK/bin/tarven"
ln -s "$VQTOOL" "$WORK/bin/vqtool"
export PATH="$WORK/bin:$PATH"
cd "$WORK/jobs"
cp "$SCRIPTS/study.sbatch" "$SCRIPTS/merge.sbatch" "$SCRIPTS/submit.sh" .
ln -s "$SET" camera.ts

# The node takes jobs once slurmd has registered with slurmctld.
tries=0
until timeout 3 sinfo -h -N -o %t 2>/dev/null | grep -qx 'idle'; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || fail "the node did not come up"
  sleep 0.1
done

merge=$(sh submit.sh) || fail "submission failed: $merge"
merge=${merge##* }
case $merge in
  *[!0-9]*|'') fail "no job id in the submission's answer: $merge" ;;
esac

# Wait until no job is left: sbatch --wait would poll ever more slowly. A
# failed task leaves the merge job waiting for ever.
deadline=$(($(date +%s) + 30))
while jobs=$(timeout 3 squeue -h -o '%i %r' 2>&1 || echo "squeue failed"); [ -n "$jobs" ]; do
  case $jobs in
    *DependencyNeverSatisfied*) fail "a task of the array failed: $jobs" ;;
  esac
  [ "$(date +%s)" -lt $deadline ] || fail "the jobs did not finish within 30 s: $jobs"
  sleep 0.1
done
[ -f all.txt ] || fail "the merge job wrote no all.txt"

: > expected.txt
files=
for seed in 1 2 3 4 5 6 7 8; do
  TARVEN_SEED=$seed tarven -N1000 -Q0 camera.ts > single-$seed.txt
  cmp -s single-$seed.txt errors-$seed.txt || fail "seed $seed: the task's lines differ from the single run"
  cat single-$seed.txt >> expected.txt
  files="$files single-$seed.txt"
done
[ "$(wc -l < expected.txt)" -eq 8000 ] || fail "the single runs printed $(wc -l < expected.txt) lines"
cmp -s expected.txt all.txt || fail "the merged lines differ from the 8 single runs"
cmp -s single-1.txt single-2.txt && fail "seeds 1 and 2 printed the same lines"
grep -qx 'count 8000' summary.txt || fail "the merge job's summary does not count 8000 lines"
vqtool stats $files | sed 's/single-/errors-/g' > expected-summary.txt
cmp -s expected-summary.txt summary.txt || fail "the merge job's summary differs from vqtool stats on the single runs"
echo "slurm recipe: an array of 8 seeded runs and its merge job, equal to the single runs"
