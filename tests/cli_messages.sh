#!/usr/bin/env bash
# Every tool's command-line mistakes in one voice: exit 2, nothing on
# standard output and one line on standard error, "TOOL: PROBLEM", naming
# the nearest option or subcommand of the command it was given to; numeric
# options shown as numbers in --help.
# usage: cli_messages.sh LINKFORGE_SIM CAPSULE FVPACK SLURM_SCRIPT
set -uo pipefail
sim=$(realpath "$1") capsule=$(realpath "$2") fvpack=$(realpath "$3") slurm=$(realpath "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# TOOL|ARGS|the line, whole ("=") or a part of it ("~").
cases=(
  "linkforge-sim|boot --jason -|=linkforge-sim: boot --jason: unknown option (did you mean --json?)"
  "linkforge-sim|boot --bots=2|=linkforge-sim: boot --bots: unknown option (did you mean --boots?)"
  "linkforge-sim|-V|=linkforge-sim: -V: unknown option (did you mean --version?)"
  "linkforge-sim|boto|=linkforge-sim: unknown subcommand \"boto\" (did you mean boot?)"
  "linkforge-sim|frobnicate|~linkforge-sim: unknown subcommand \"frobnicate\" (the subcommands are boot, matrix"
  "linkforge-sim||=linkforge-sim: give a subcommand: boot, matrix, diff, boards or faults (see --help)"
  "linkforge-sim|matrix --jbos 2|=linkforge-sim: matrix --jbos: unknown option (did you mean --jobs?)"
  "linkforge-sim|matrix merge --jsn x a.json|=linkforge-sim: matrix merge --jsn: unknown option (did you mean --json?)"
  "linkforge-sim|diff --ignroe phases a b|=linkforge-sim: diff --ignroe: unknown option (did you mean --ignore?)"
  "linkforge-sim|boot --zzzzzz|=linkforge-sim: boot --zzzzzz: unknown option (see boot --help)"
  "linkforge-sim|boot a.toml b.toml|=linkforge-sim: boot: unexpected argument \"b.toml\""
  "linkforge-sim|boot --json|=linkforge-sim: boot --json: needs a value"
  "linkforge-sim|boot --host-time-limit 0|=linkforge-sim: boot --host-time-limit: 0 is out of range 0.001..1000000"
  "linkforge-sim|boot --record-budget lots|=linkforge-sim: boot --record-budget: \"lots\" is not a number"
  "linkforge-sim|boot --set policy.Revision=abc|~: policy.Revision: expected an integer 0..255, found abc (from --set policy.Revision)"
  "linkforge-sim|boot --set faults.no-ppi=stall|~--set faults.no-ppi: value is not TOML: "
  "linkforge-sim|boot x8-x9|=linkforge-sim: x8-x9: no such board file here, nor a shipped board (did you mean x8-x8? linkforge-sim boards lists them)"
  "capsule|verfy x.cap|=capsule: unknown subcommand \"verfy\" (did you mean verify?)"
  "capsule|inspect --jsn x x.cap|=capsule: inspect --jsn: unknown option (did you mean --json?)"
  "capsule|-V|=capsule: -V: unknown option (did you mean --version?)"
  "capsule||=capsule: give a subcommand: build, attach, inspect, verify, extract or tag (see --help)"
  "capsule|verify x.cap --image x.efi --max-instructions 0|=capsule: verify --max-instructions: 0 is not a positive number"
  "capsule|build --image x|~capsule: build: --layout is required"
  "fvpack|lst x.fv|=fvpack: unknown subcommand \"lst\" (did you mean list?)"
  "fvpack|--linkfrge a.efi|=fvpack: --linkfrge: unknown option (did you mean --linkforge?)"
  "fvpack|extract x.fv --fiel LinkForge -o a|=fvpack: extract --fiel: unknown option (did you mean --file?)"
  "fvpack|inspect|=fvpack: inspect: volume is required"
  "slurm|--dryrun|=matrix-array: --dryrun: unknown option (did you mean --dry-run? see --help; matrix arguments go after --)"
  "slurm|--taks=3|~matrix-array: --taks: unknown option (did you mean --tasks?"
  "slurm|stray|~matrix-array: unexpected argument stray"
)
for c in "${cases[@]}"; do
  IFS='|' read -r tool args want <<< "$c"
  case $tool in
    linkforge-sim) cmd=("$sim") ;; capsule) cmd=("$capsule") ;; fvpack) cmd=("$fvpack") ;; slurm) cmd=(bash "$slurm") ;;
  esac
  read -r -a words <<< "$args"
  "${cmd[@]}" "${words[@]}" > out 2> err
  rc=$?
  line=$(cat err)
  [ $rc -eq 2 ] || fail "$tool $args: exit $rc"
  [ ! -s out ] || fail "$tool $args: wrote to standard output"
  [ "$(wc -l < err)" -eq 1 ] || fail "$tool $args: not one line: $line"
  case ${want:0:1} in
    =) [ "$line" = "${want:1}" ] || fail "$tool $args: said \"$line\", not \"${want:1}\"" ;;
    ~) [[ $line == *"${want:1}"* ]] || fail "$tool $args: said \"$line\", without \"${want:1}\"" ;;
  esac
done

# Numbers are typed as numbers in --help (the manual pages are made from it).
for c in "boot|--boots N |--max-instructions N|--host-time-limit SECONDS|--record-budget MIB" \
         "matrix|--jobs N |--timeout SECONDS|--show N |--shard K/N"; do
  sub=${c%%|*}
  help=$("$sim" "$sub" --help) || fail "$sub --help: exit $?"
  IFS='|' read -r -a wants <<< "$c"
  for want in "${wants[@]:1}"; do
    grep -qF -- "$want" <<< "$help" || fail "linkforge-sim $sub --help lacks \"$want\""
  done
  grep -qE -- '--(boots|jobs|timeout|show) TEXT' <<< "$help" && fail "linkforge-sim $sub --help: a number shown as TEXT"
done
"$capsule" verify --help | grep -qF -- "--max-instructions N" || fail "capsule verify --help: --max-instructions N"
[ "$failures" -eq 0 ] && echo "every message in one voice"
exit $((failures > 0))
