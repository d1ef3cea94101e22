#!/usr/bin/env bash
# Every scenario of the default board matrix booted through the host build
# and through the emulated LinkForge image: traces and reports must match.
# Usage: matrix_equivalence.sh LINKFORGE_SIM EMU_TEST WORK_DIR
set -euo pipefail
sim=$1 emu_test=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
"$sim" matrix --json "$work/matrix.json" > "$work/matrix.txt" 2>&1
shards=$(nproc)
pids=()
for ((k = 0; k < shards; k++)); do
  LF_EQUIVALENCE_SCENARIOS="$work/matrix.json" LF_EQUIVALENCE_SHARD="$k/$shards" \
    "$emu_test" --gtest_filter='Equivalence.VolumeImageMatchesHostBuildOnEveryScenario' > "$work/shard-$k.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((k = 0; k < shards; k++)); do
  if ! wait "${pids[$k]}"; then
    echo "shard $k/$shards differs:"
    grep -A4 -m 20 "Failure" "$work/shard-$k.log" || tail -n 20 "$work/shard-$k.log"
    failed=1
  fi
done
echo "$(grep -o '^scenarios: [0-9]*' "$work/matrix.txt") in $shards shards"
exit $failed
