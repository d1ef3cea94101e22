#!/usr/bin/env bash
# The tools' pages as a reader opens them: each kind written by its tool, then
# opened from disk in headless Chromium (check_pages.mjs), one browser for all
# of them. Screenshots land in the given folder.
#   pages_test.sh CAPSULE_TOOL LINKFORGE_SIM SCREENSHOT_DIR
set -euo pipefail
capsule=$1 sim=$2 shots=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "playwright-core is not installed in $here (scripts/setup installs it)"; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$shots"
cd "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sign.pem 2>/dev/null
head -c 65536 /dev/urandom > image.bin
printf '[[area]]\noffset = 0\nsize = 4096\nsigned = true\nfid = 16\n\n[[area]]\noffset = 4096\nsize = 30000\n\n' > layout.toml
printf '[[area]]\noffset = 40000\nsize = 20000\nsigned = true\n' >> layout.toml
"$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key sign.pem -o good.cap >/dev/null
"$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key sign.pem --tag OTHER \
  -o other-tag.cap >/dev/null
"$capsule" inspect good.cap --root-key root.pem --html capsule-accepted.html >/dev/null
"$capsule" inspect other-tag.cap --root-key root.pem --html capsule-rejected.html >/dev/null || [ $? -eq 1 ]

# The boot page: the default board, two boots on one store, a boot whose
# settling scan runs, one with a stuck poll (exit 1, the page still written).
"$sim" boot --html boot-default.html >/dev/null
"$sim" boot --boots 2 --vars vars.json --html boot-two-boots.html >/dev/null
"$sim" boot --set policy.PegRxCalibration=1 --set 'registers."00:01.0+0x214"=0x00070001' \
  --fault lanes-never-settle --html boot-settling.html >/dev/null
"$sim" boot --fault peg-training-stuck=00:01.0 --html boot-hang.html >/dev/null || [ $? -eq 1 ]

# One, two and seven boots of every shipped board, each run of several boots
# on its own store: the cold boot, the warm one, and a long run's two ends.
boards=$(cd "$here/../../boards" && pwd)
sweep=()
for board in "$boards"/*.toml "$boards"/faults/*.toml; do
  name=${board#"$boards"/}; name=${name%.toml}; name=${name//\//-}
  for boots in 1 2 7; do
    page=board-$name-$boots.html
    status=0
    "$sim" boot "$board" --boots "$boots" --vars "$name-$boots.json" --html "$page" >/dev/null 2>&1 || status=$?
    if [ "$status" -gt 1 ] || [ ! -s "$page" ]; then
      echo "FAIL boot $board --boots $boots: exit $status, no page"; exit 1
    fi
    sweep+=("$page")
  done
done

# The causes no shipped board shows, each in its caption: the 8 GT/s fuse and
# the speed policy, missing PPIs, failed services, a short SaPegData and an
# old policy revision; two boots each, side by side.
cause() {
  local name=$1; shift
  local status=0
  "$sim" boot --boots 2 --vars "cause-$name.json" --html "cause-$name.html" "$@" >/dev/null 2>&1 || status=$?
  if [ "$status" -gt 1 ] || [ ! -s "cause-$name.html" ]; then
    echo "FAIL boot $* (causes): exit $status, no page"; exit 1
  fi
  sweep+=("cause-$name.html")
}
cause fuse --set 'registers."00:00.0+0xe8"=0x00100000'
cause speed-policy --set 'policy.PegMaxLinkSpeed=[1,0,0,0]'
cause no-variable-ppi --fault no-ppi=variable
cause no-hub-window --fault no-ppi=hub-window
cause no-hub-dmi --fault no-ppi=hub-dmi
cause pool-fails --fault pool-fails
cause create-hob-fails --fault create-hob-fails
cause short-sapegdata --fault sa-peg-data=0102
cause old-revision --set policy.Revision=1

# The matrix page: a small matrix with a stuck link among its outcomes, so
# every section has something to draw.
"$sim" matrix "$boards/default.toml" "$boards/faults/stuck-training.toml" --axis cpu.stepping=0,4 \
  --axis policy.Revision=28 --axis 'faults.no-ppi="stall","variable"' --jobs 2 --show 2 --html matrix.html >/dev/null 2>&1

# PAGE MIN_PICTURES; the matrix page: outcomes, one per axis (board,
# generation, stepping, lane split, revision, PPI, boots), phases, causes
node "$here/check_pages.mjs" "$shots" capsule-accepted.html 2 capsule-rejected.html 2 \
  boot-default.html 6 boot-two-boots.html 12 boot-settling.html 7 boot-hang.html 6 matrix.html 10 "${sweep[@]}"
