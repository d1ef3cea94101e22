#!/usr/bin/env bash
# scripts/coverage end to end on two small programs of the coverage build,
# one of each module: the counters written under a folder of the test's
# own, the HTML report with its function list, a Cobertura XML of the
# modules' files only, and an lcov tracefile genhtml renders.
# usage: coverage_report.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -u
src=$1 build=$2 work=$3
fail() { echo "FAIL: $*"; status=1; }
status=0
rm -rf "$work" && mkdir -p "$work"
"$src/scripts/coverage" --no-build --data "$work/data" --output "$work/out" \
  --run "'$build/bin/linkforge_peg_test' --gtest_brief=1 >/dev/null && '$build/bin/imagewarden_verify_test' --gtest_brief=1 >/dev/null" \
  > "$work/log" 2>&1 || { cat "$work/log"; fail "scripts/coverage failed"; exit 1; }
for f in index.html index.functions.html cobertura.xml coverage.json coverage.info summary.txt; do
  [ -s "$work/out/$f" ] || fail "no $f"
done
grep -q '^lines: ' "$work/log" && grep -q '^branches: ' "$work/log" || fail "no totals printed"
[ -n "$(find "$work/data" -name '*.gcda' -print -quit)" ] || fail "no counters under --data"
python3 - "$work/out/cobertura.xml" <<'PY' || status=1
import sys, xml.etree.ElementTree as ET
classes = ET.parse(sys.argv[1]).getroot().iter("class")
files = {c.get("filename"): c for c in classes}
bad = [f for f in files if not (f.startswith("linkforge/") or f.startswith("imagewarden/")) or "/test/" in f]
if bad: sys.exit("FAIL: files outside the modules: %s" % bad)
for want in ("linkforge/peg/init_peg_ports.cpp", "imagewarden/verify/verify_capsule.cpp"):
    c = files.get(want)
    if c is None: sys.exit("FAIL: %s missing from the Cobertura report" % want)
    if float(c.get("line-rate")) <= 0 or c.get("branch-rate") is None: sys.exit("FAIL: %s not covered" % want)
PY
grep -q "^SF:$src/linkforge/peg/init_peg_ports.cpp$" "$work/out/coverage.info" || fail "tracefile lacks init_peg_ports.cpp"
grep -q "^BRDA:" "$work/out/coverage.info" || fail "tracefile has no branches"
genhtml --quiet --branch-coverage "$work/out/coverage.info" -o "$work/html" > "$work/genhtml.log" 2>&1 ||
  { cat "$work/genhtml.log"; fail "genhtml refused the tracefile"; }
# A folder without counters is refused, with the reason.
out=$("$src/scripts/coverage" report "$work/none" "$work/out" 2>&1) && fail "a report without counters passed"
case "$out" in *"no gcov counters"*) ;; *) fail "unclear refusal: $out" ;; esac
exit $status
