#!/usr/bin/env bash
# A short run of one libFuzzer target from its seed corpus: the seeds are
# read-only input, new inputs and any crash file go to a temporary folder
# that is removed afterwards (a crash input is kept only when the run fails,
# in the build folder, and named in the output).
#   fuzz_smoke.sh FUZZER SECONDS KEEP_DIR SEED_DIR...
set -euo pipefail
fuzzer=$1 seconds=$2 keep=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/new" "$work/artifacts"
status=0
ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$fuzzer" "$work/new" "$@" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  if compgen -G "$work/artifacts/*" >/dev/null; then
    mkdir -p "$keep"
    cp "$work"/artifacts/* "$keep"/
    echo "fuzz_smoke: $(basename "$fuzzer") failed (exit $status); inputs kept in $keep"
  fi
  exit "$status"
fi
grep -E '^stat::number_of_executed_units|^Done' "$work/log" || true
