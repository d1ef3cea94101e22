#!/usr/bin/env bash
# scripts/slurm/matrix-array without a cluster: the jobs it would submit
# (--dry-run), their dependencies, and its job scripts run here as Slurm
# would run them, task by task, on a small matrix whose arguments need
# quoting; the merged summary must equal the unsharded run's. Then folder
# names and values of every awkward kind (tab, newline, both quotes, $(...),
# backticks, %, a byte that is not UTF-8) through every job, none of them
# running; counts with leading zeros. Bad arguments are exit 2 before
# anything is written.
#   matrix_array_jobs_test.sh LINKFORGE_SIM SOURCE_DIR
set -euo pipefail
sim=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") src=$(cd "$2" && pwd)
script=$src/scripts/slurm/matrix-array
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec 3>&1  # failures reach the log also from a job whose output is redirected
fail() { echo "FAIL: $*" >&3; exit 1; }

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
# (The matrix's header, from the check made before anything is written, comes first.)
head -1 "$work/sbatch" | grep -q '^matrix: 32 scenarios = ' || fail "no scenario count first: $(head -1 "$work/sbatch")"
sbatch_line() { grep '^sbatch ' "$work/sbatch" | sed -n "${1}p"; }
expect() { grep -q -- "$2" <(sbatch_line "$1") || fail "sbatch line $1 lacks $2: $(sbatch_line "$1")"; }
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
# (The script's own check of the matrix, --check, passes.)
cat > "$work/fake-sim" <<'EOF'
#!/bin/sh
for a; do [ "$a" = --check ] && exit 0; done
exit 3
EOF
chmod +x "$work/fake-sim"
"$script" --dry-run --sim "$work/fake-sim" --output "$work/out2" > /dev/null 2>&1
set +e
SLURM_ARRAY_TASK_ID=1 bash "$work/out2/jobs/shard.sh" > /dev/null 2>&1
[ $? -eq 3 ] || fail "a shard without records did not fail its task"
set -e
printf '#!/bin/sh\nfor a; do [ "$a" = --check ] && exit 0; done\nexit 1\n' > "$work/fake-sim"
SLURM_ARRAY_TASK_ID=1 bash "$work/out2/jobs/shard.sh" > /dev/null 2>&1 || fail "a matrix with failures failed its task"

# Counts with leading zeros are decimal: ten tasks, not eight; eight, not a bash error.
for given in 010:10 08:8 0004:4; do
  "$script" --dry-run --tasks "${given%%:*}" --cpus 08 --wait-limit 09 --sim "$sim" --output "$work/zeros" \
    > /dev/null 2> "$work/sbatch" || fail "--tasks ${given%%:*} refused"
  n=${given#*:}
  grep -q -- "--array=0-$((n - 1)) --cpus-per-task=8 " "$work/sbatch" || fail "--tasks ${given%%:*}: $(head -1 "$work/sbatch")"
  grep -qF -- "--shard \"\$k/$n\"" "$work/zeros/jobs/shard.sh" || fail "--tasks ${given%%:*}: $(cat "$work/zeros/jobs/shard.sh")"
  grep -qF "/zeros/shards/$((n - 1)).json " "$work/zeros/jobs/merge.sh" && ! grep -qF "/zeros/shards/$n.json " \
    "$work/zeros/jobs/merge.sh" || fail "--tasks ${given%%:*}: merge.sh: $(cat "$work/zeros/jobs/merge.sh")"
done

# Names that hold what a generated line must keep as it is: a tab, a
# newline, both quote marks, a command substitution, backticks, a per cent
# sign (an sbatch --output pattern) and, in the output folder, a byte that is
# not UTF-8 (board paths go into the JSON records, which hold UTF-8). The
# jobs run in a folder of their own: nothing of the names runs there (no
# marker file appears) and the jobs work as with plain names.
odd=$'odd\tname\nwith "double" and \'single\' quotes $(touch pwned) `touch pwned2` 100%'
runs=$work/runs
mkdir -p "$runs/$odd boards"
cp "$src/boards/default.toml" "$runs/$odd boards/default.toml"
# What the equivalence task hands emu_test, kept beside the records.
cat > "$work/fake-emu" <<'EOF'
#!/bin/sh
printf '%s %s' "$LF_EQUIVALENCE_SCENARIOS" "$LF_EQUIVALENCE_SHARD" > "$LF_EQUIVALENCE_SCENARIOS.seen-${LF_EQUIVALENCE_SHARD%/*}"
EOF
chmod +x "$work/fake-emu"
odd_out=$odd$'\xff\n'  # relative, and ending in a newline a command substitution would drop
# The axis value is one the board takes (a run refuses any other before
# booting), its quotes and backslash kept as they are: the rest of the odd
# characters reach the same command line in the board's path.
odd_value='"\u0073tall"'
odd_args=("$odd boards/default.toml" --axis cpu.stepping=0,4 --axis policy.Revision=28 --axis peg.lane_config=3
          --axis cpu.device_id=older --axis "faults.no-ppi=$odd_value" --show 1)
(cd "$runs" && "$script" --dry-run --tasks 02 --equivalence --emu-test "$work/fake-emu" --sim "$sim" \
   --output "$odd_out" -- "${odd_args[@]}" > /dev/null 2> "$work/sbatch") || fail "odd names: dry run: $(cat "$work/sbatch")"
grep -qF -- "100%%" "$work/sbatch" || fail "odd names: % not doubled for sbatch --output: $(cat "$work/sbatch")"
run_job() {  # JOB [TASK]: as Slurm runs it, in the folder it was submitted from; nothing of a name may run
  local status=0
  (cd "$runs" && SLURM_ARRAY_TASK_ID=${2:-} SLURM_CPUS_PER_TASK=2 bash "$runs/$odd_out/jobs/$1.sh") || status=$?
  [ -z "$(find "$work" -name 'pwned*')" ] || fail "a part of a name ran in the $1 job: $(find "$work" -name 'pwned*')"
  return $status
}
set +e
run_job equivalence 0 > /dev/null 2> "$work/equivalence-err"
early=$?
set -e
[ $early -eq 2 ] && [ "$(cat "$runs/$odd_out/equivalence/0.status")" = 2 ] || fail "odd names: equivalence without records: exit $early"
[ "$(wc -l < "$work/equivalence-err")" -eq 1 ] && grep -q '^matrix-array equivalence: no merged records in ' "$work/equivalence-err" ||
  fail "odd names: equivalence message: $(cat "$work/equivalence-err")"
for k in 0 1; do run_job shard $k > /dev/null 2>&1 || fail "odd names: shard $k"; done
set +e
run_job merge > /dev/null 2>&1
set -e
grep -q '^scenarios: 4$' "$runs/$odd_out/summary.txt" || fail "odd names: merged summary: $(cat "$runs/$odd_out/summary.txt")"
json=${odd_value//\\/\\\\}; json=${json//\"/\\\"}  # as JSON writes it
grep -qF "no-ppi=$json" "$runs/$odd_out/matrix.json" || fail "odd names: the axis value did not reach the records"
grep -qF "\"outcome\":\"ran\"" "$runs/$odd_out/matrix.json" || fail "odd names: no scenario booted"
[ -s "$runs/$odd_out/matrix.html" ] || fail "odd names: no page"
for k in 0 1; do
  run_job equivalence $k > /dev/null 2>&1 || fail "odd names: equivalence $k"
  [ "$(cat "$runs/$odd_out/matrix.json.seen-$k")" = "$runs/$odd_out/matrix.json $k/2" ] ||
    fail "odd names: emu_test got another path or shard"
done

# Bad arguments: exit 2, nothing submitted or written. The matrix's own
# mistakes (a mistyped key, a value the board refuses, a board that is not
# there, too many scenarios) are found here, as the matrix finds them.
for bad in "--tasks 0" "--tasks 00" "--tasks x" "--tasks 10001" "--tasks 99999999999999999999" "--tasks -1" \
           "--tasks +4" "--tasks 1e3" "--tasks 0000000004" \
           "--cpus 0" "--cpus 0x10" "--wait-limit soon" "--wait-limit -1" "--time soon" "--merge-time 1:2:3:4" \
           "--frobnicate" "-- --shard 0/2" "-- --json x.json" "-- merge a.json" "--sim $work/no-such-sim" \
           "-- --axis policy.Revison=28" "-- --axis faults.no-ppi=stall" "-- $work/no-such-board.toml" \
           "-- --axis policy.Revision=19..300" "-- --max-scenarios 10"; do
  set +e
  # shellcheck disable=SC2086
  "$script" --dry-run --output "$work/bad" $([[ $bad == --sim* ]] || echo --sim "$sim") $bad > /dev/null 2> "$work/err"
  status=$?
  set -e
  [ $status -eq 2 ] || fail "$bad: exit $status"
  grep -q '^matrix-array: ' "$work/err" || fail "$bad: no message: $(cat "$work/err")"
  [ "$(grep -c '^matrix-array: ' "$work/err")" -eq 1 ] || fail "$bad: not one message: $(cat "$work/err")"
  case $bad in  # a count is refused in linkforge-sim's words for its counts
    "--tasks 0"|"--tasks 00"|"--tasks 10001"|"--cpus 0")
      grep -qx -- "matrix-array: ${bad% *}: ${bad#* } is out of range [01]\.\.[0-9]*" "$work/err" ||
        fail "$bad: not out of range: $(cat "$work/err")" ;;
    --tasks*|--cpus*|--wait-limit*)
      grep -qxF -- "matrix-array: ${bad% *}: ${bad#* } is not a number" "$work/err" ||
        fail "$bad: not 'not a number': $(cat "$work/err")" ;;
  esac
  case $bad in  # the matrix's own refusal, passed on
    *Revison*|*no-ppi*|*no-such-board*|*19..300*|*max-scenarios*)
      grep -q '^matrix-array: linkforge-sim matrix: ' "$work/err" || fail "$bad: not the matrix's refusal: $(cat "$work/err")" ;;
  esac
  [ ! -e "$work/bad" ] || fail "$bad: wrote $work/bad"
done
echo "ok"
