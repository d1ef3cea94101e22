#!/usr/bin/env bash
# scripts/slurm/matrix-array without a cluster: the jobs it would submit
# (--dry-run), their dependencies, and its job scripts run here as Slurm
# would run them, task by task, on a small matrix whose arguments need
# quoting; the merged summary must equal the unsharded run's. Bad arguments
# are exit 2 before anything is written.
#   matrix_array_jobs_test.sh LINKFORGE_SIM SOURCE_DIR
set -euo pipefail
sim=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") src=$2
script=$src/scripts/slurm/matrix-array
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A board path with a space, an axis value with quotes and a comma, and
# options the merge needs as well.
mkdir -p "$work/my boards"
cp "$src/boards/default.toml" "$work/my boards/default.toml"
args=("$work/my boards/default.toml" --axis cpu.stepping=0,4 --axis policy.Revision=28 --axis peg.lane_config=3
      --axis 'faults.no-ppi="stall","variable"' --axis dmi.link_training_reads=3,-1 --fail-on hang --show 1)

"$script" --dry-run --tasks 3 --cpus 2 --partition fw --time 0:10:00 --sbatch-arg=--account=lf --equivalence \
  --emu-test /bin/true --sim "$sim" --output "$work/out" -- "${args[@]}" > "$work/ids" 2> "$work/sbatch"
[ "$(cat "$work/ids")" = "array=DRYRUN1 merge=DRYRUN2 equivalence=DRYRUN3" ] || fail "ids: $(cat "$work/ids")"
# The array, the merge after all of it, the equivalence after the merge.
expect() { grep -q -- "$2" <(sed -n "${1}p" "$work/sbatch") || fail "sbatch line $1 lacks $2: $(sed -n "${1}p" "$work/sbatch")"; }
expect 1 "--array=0-2 --cpus-per-task=2 --time=0:10:00"
expect 2 "--dependency=afterok:DRYRUN1 --kill-on-invalid-dep=yes --time=0:30:00"
expect 3 "--array=0-2 --dependency=afterany:DRYRUN2"
for line in 1 2 3; do expect $line "--partition=fw --account=lf"; done

# The job scripts as Slurm runs them: each array task, then the merge.
for k in 0 1 2; do
  SLURM_ARRAY_TASK_ID=$k SLURM_CPUS_PER_TASK=2 bash "$work/out/jobs/shard.sh" > /dev/null 2>&1 || fail "shard $k"
  case $(cat "$work/out/shards/$k.status") in 0|1) ;; *) fail "shard $k status $(cat "$work/out/shards/$k.status")" ;; esac
done
# The hangs fail the matrix (--fail-on reaches the merge too) but not the tasks.
set +e
bash "$work/out/jobs/merge.sh"
merge_status=$?
"$sim" matrix "${args[@]}" --jobs 2 > "$work/local.txt" 2>/dev/null
local_status=$?
set -e
[ $merge_status -eq 1 ] && [ $local_status -eq 1 ] || fail "exit $merge_status merged, $local_status unsharded"
[ -s "$work/out/matrix.html" ] || fail "no page"
drop_host() { grep -v -e '^host time:' -e '^matrix: ' "$1"; }
diff <(drop_host "$work/local.txt") <(drop_host "$work/out/summary.txt") || fail "merged summary differs"
grep -q '^scenarios: 32$' "$work/out/summary.txt" || fail "not the 32 scenarios: $(head -3 "$work/out/summary.txt")"

# A shard that wrote no records fails its task; failing scenarios do not.
cat > "$work/fake-sim" <<'EOF'
#!/bin/sh
exit 3
EOF
chmod +x "$work/fake-sim"
"$script" --dry-run --sim "$work/fake-sim" --output "$work/out2" > /dev/null 2>&1
set +e
SLURM_ARRAY_TASK_ID=1 bash "$work/out2/jobs/shard.sh" > /dev/null 2>&1
[ $? -eq 3 ] || fail "a shard without records did not fail its task"
set -e
printf '#!/bin/sh\nexit 1\n' > "$work/fake-sim"
SLURM_ARRAY_TASK_ID=1 bash "$work/out2/jobs/shard.sh" > /dev/null 2>&1 || fail "a matrix with failures failed its task"

# Bad arguments: exit 2, nothing submitted or written.
for bad in "--tasks 0" "--tasks x" "--cpus 0" "--wait-limit soon" "--frobnicate" "-- --shard 0/2" "-- --json x.json" \
           "-- merge a.json" "--sim $work/no-such-sim"; do
  set +e
  # shellcheck disable=SC2086
  "$script" --dry-run --output "$work/bad" $([[ $bad == --sim* ]] || echo --sim "$sim") $bad > /dev/null 2> "$work/err"
  status=$?
  set -e
  [ $status -eq 2 ] || fail "$bad: exit $status"
  grep -q '^matrix-array: ' "$work/err" || fail "$bad: no message: $(cat "$work/err")"
  [ ! -e "$work/bad" ] || fail "$bad: wrote $work/bad"
done
echo "ok"
