#!/usr/bin/env bash
# A real one-node Slurm cluster on this machine, all of it in one temporary
# folder: munged, slurmctld and slurmd with their own key, sockets, state,
# spool, logs, pid files and free ports. The default matrix goes through
# scripts/slurm/matrix-array as a 4-task array and its merge job; the merged
# summary must equal a local unsharded run's. Every daemon is stopped by its
# process ID on the way out, failure included, and nothing is left behind.
#   slurm_cluster_test.sh LINKFORGE_SIM SOURCE_DIR KEEP_DIR
# Exit 77 (skipped) when not root or without the Slurm and munge packages.
set -euo pipefail
sim=$1 src=$2 keep=$3

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the daemons run as root here; not root"
for tool in munged slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs slurm-wlm and munge)"
done

tmp=$(mktemp -d /tmp/lf-slurm.XXXXXX)
export SLURM_CONF=$tmp/slurm.conf
pids=()  # the daemons, in the order they were started
status=1

# Folders where the packages' own daemons would write: they must be as they were.
system_dirs=(/run/munge /var/lib/munge /var/log/munge /run/slurm /run/slurmctld /run/slurmd /var/lib/slurm
             /var/log/slurm /var/spool/slurm /var/spool/slurmd /var/spool/slurmctld)
listing() {
  local d
  for d in "${system_dirs[@]}"; do
    if [ -e "$d" ]; then find "$d" -printf '%p %s\n' 2>/dev/null || true; fi
  done | sort
}
before=$(listing)

# The processes of this cluster: every one carries this SLURM_CONF, since
# the daemons got it and the job steps inherit it. The scan's own helpers
# run without it.
conf=$SLURM_CONF
ours() (
  unset SLURM_CONF
  for e in /proc/[0-9]*/environ; do
    { tr '\0' '\n' < "$e" | grep -qxF "SLURM_CONF=$conf"; } 2>/dev/null && { e=${e#/proc/}; echo "${e%/environ}"; }
  done
  return 0
)

cleanup() {
  trap - EXIT INT TERM
  local leftover=0
  if [ ${#pids[@]} -ge 2 ]; then
    scancel --quiet --user=root 2>/dev/null || true
    for _ in $(seq 1 30); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 1; done
  fi
  # slurmd, then slurmctld, then munged: the reverse of their start.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "daemon ${pids[$i]} did not stop on SIGTERM; killed"
      kill -9 "${pids[$i]}" 2>/dev/null || true
      leftover=1
    fi
    wait "${pids[$i]}" 2>/dev/null || true
  done
  local stray
  stray=$(ours)
  if [ -n "$stray" ]; then
    echo "processes left behind:"; for p in $stray; do echo "  $p $(tr '\0' ' ' < /proc/$p/cmdline 2>/dev/null)"; done
    kill -9 $stray 2>/dev/null || true
    leftover=1
  fi
  if [ "$(listing)" != "$before" ]; then
    echo "files appeared outside $tmp:"; diff <(echo "$before") <(listing) || true
    leftover=1
  fi
  if [ "$status" -ne 0 ] || [ "$leftover" -ne 0 ]; then
    for log in "$tmp"/log/*; do [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }; done
  fi
  rm -rf "$tmp"
  [ "$leftover" -eq 0 ] || status=1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Two TCP ports nothing listens on (read from /proc, so no tool is needed).
listening=""
for table in /proc/net/tcp /proc/net/tcp6; do
  [ -r "$table" ] || continue
  while read -r _ local_address _ state _; do
    [ "$state" = 0A ] && listening+=" $((16#${local_address##*:})) "
  done < <(tail -n +2 "$table")
done
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    [[ $listening == *" $p "* ]] || { echo "$p"; return; }
  done
}
ctld_port=$(free_port)
listening+=" $ctld_port "
slurmd_port=$(free_port)

mkdir -p "$tmp"/{munge,socket,state,spool,log,run}
# munged wants its socket's folder open to every user (clients connect as
# themselves) and its key readable by itself alone.
chmod 755 "$tmp" "$tmp/socket"
chmod 700 "$tmp/munge"
head -c 1024 /dev/urandom > "$tmp/munge/munge.key"
chmod 400 "$tmp/munge/munge.key"
munged -F --socket="$tmp/socket/munge" --key-file="$tmp/munge/munge.key" --pid-file="$tmp/run/munged.pid" \
  --seed-file="$tmp/munge/seed" --log-file="$tmp/log/munged.log" </dev/null >"$tmp/log/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -S "$tmp/socket/munge" ] && break; sleep 0.1; done
[ -S "$tmp/socket/munge" ] || { echo "munged did not open its socket"; cat "$tmp/log/munged.out"; exit 1; }

host=$(hostname -s)
cat > "$SLURM_CONF" <<EOF
ClusterName=lf-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$tmp/socket/munge
CredType=cred/munge
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool/%n
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=kill_invalid_depend
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=lf-node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN
PartitionName=lf Nodes=lf-node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" </dev/null >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N lf-node </dev/null >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 60); do
  [ "$(sinfo -h -n lf-node -o %t 2>/dev/null)" = idle ] && break
  sleep 1
done
[ "$(sinfo -h -n lf-node -o %t 2>/dev/null)" = idle ] || { echo "the node did not come up: $(sinfo 2>&1)"; exit 1; }

# The matrix on the cluster: 4 tasks of 2 CPUs, then the merge.
start=$(date +%s%N)
set +e
"$src/scripts/slurm/matrix-array" --tasks 4 --cpus 2 --partition lf --time 0:20:00 --output "$tmp/out" \
  --sim "$sim" --wait --wait-limit 900 > "$tmp/slurm-summary.txt"
array_status=$?
set -e
wall_ms=$((($(date +%s%N) - start) / 1000000))
if [ "$array_status" -gt 1 ] || [ ! -s "$tmp/out/summary.txt" ]; then
  echo "matrix-array failed (exit $array_status)"; cat "$tmp/slurm-summary.txt"; cat "$tmp"/out/logs/* 2>/dev/null | tail -n 40
  exit 1
fi

# The same matrix here, unsharded.
set +e
"$sim" matrix --jobs 8 --json "$tmp/local.json" > "$tmp/local.txt" 2>/dev/null
local_status=$?
set -e
[ "$local_status" -eq "$array_status" ] || { echo "exit $array_status on Slurm, $local_status here"; exit 1; }

# Equal but for the host time (wall clock and jobs).
drop_host() { grep -v -e '^host time:' -e '^matrix: ' "$1"; }
if ! diff <(drop_host "$tmp/local.txt") <(drop_host "$tmp/out/summary.txt"); then
  echo "the merged summary differs from the local run's"; exit 1
fi
# So are the records, host times left out.
strip() { sed -E 's/"host_us":[-0-9.e+]+,?//; s/,?$//' "$1" | grep '^{' | sort; }
if ! cmp -s <(strip "$tmp/local.json") <(strip "$tmp/out/matrix.json"); then
  echo "the merged records differ from the local run's:"
  diff <(strip "$tmp/local.json") <(strip "$tmp/out/matrix.json") | head -n 6
  exit 1
fi
[ -s "$tmp/out/matrix.html" ] || { echo "the merge wrote no page"; exit 1; }

mkdir -p "$keep"
cp "$tmp/out/summary.txt" "$keep/summary.txt"
cp "$tmp/out/matrix.html" "$keep/matrix.html"
printf 'slurm wall time: %d.%03d s (4 tasks x 2 CPUs, from submission to the merged summary)\n' \
  $((wall_ms / 1000)) $((wall_ms % 1000)) | tee "$keep/wall.txt"
echo "merged summary equals the local run's: $(grep '^scenarios:' "$tmp/out/summary.txt")"
status=0
