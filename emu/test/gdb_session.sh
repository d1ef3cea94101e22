#!/usr/bin/env bash
# gdb-multiarch against both images on the emulated processor, with their
# debug files, as an engineer drives it: for LinkForge breakpoints, a
# backtrace through the module, source, a parameter, a local and a policy
# field, finish, stepi, a watchpoint on guest memory, monitor commands;
# for ImageWarden a breakpoint in the SMRAM copy. Then a client that only
# continues: the reports, trace and exit status are those of a run without
# --gdb. Every tool started here is stopped by its process id.
# usage: gdb_session.sh GDB LINKFORGE_SIM CAPSULE BIN_DIR SOURCE_DIR
set -u
gdb=$1 sim=$2 capsule=$3 bin=$4 source=$5
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# serve NAME COMMAND...: starts the tool with --gdb on a free loopback port,
# leaves its pid in $served and the port in $port.
serve() {
  local name=$1
  shift
  "$@" --gdb 127.0.0.1:0 > "$name.out" 2> "$name.err" &
  served=$!
  pids+=("$served")
  port=
  for _ in $(seq 100); do
    port=$(grep -o 'waiting for GDB on 127.0.0.1:[0-9]*' "$name.err" | grep -o '[0-9]*$')
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  fail "$name: no 'waiting for GDB' line"; cat "$name.err"
  return 1
}
# client NAME DEBUG_FILE SCRIPT: GDB against $port; its output in NAME.log.
client() {
  timeout 120 "$gdb" --batch -nx -ex "set pagination off" -ex "directory $source" -ex "file $2" \
    -ex "target remote 127.0.0.1:$port" -x "$3" > "$1.log" 2>&1
}
expect() {  # expect NAME PATTERN (extended regex, in NAME.log)
  grep -Eq -- "$2" "$1.log" || { fail "$1: no match for: $2"; }
}

# ---- LinkForge ----
cat > lf.gdb <<'EOF'
break InitPegPorts
continue
break ConfigurePegPort
continue
bt
list
print Index
print ((linkforge::LinkConfig*)Policy->LinkConfig)->PegMaxLinkSpeed[0]
print Table->Entry[Index].Device
watch -l Table->Entry[1].CardPresent
delete 1 2
finish
stepi
x/i $pc
break configure_peg_port.cpp:13
continue
print speed
delete 4
continue
delete
monitor break-access 00:01.0+0x03e
continue
bt 1
monitor reg 00:01.0+0x03e
monitor reg 00:01.0+0x03e = 0x18
monitor clock
monitor trace
monitor nonsense
monitor break-access clear
continue
EOF
if serve lf "$sim" boot --image "$bin/LinkForge.efi" --set 'policy.PegMaxLinkSpeed=[2,0,0,0]'; then
  client lf "$bin/LinkForge.debug" lf.gdb
  wait "$served"; rc=$?
  [ "$rc" = 0 ] || fail "linkforge-sim under GDB: exit $rc"
  expect lf 'Breakpoint 1, linkforge::InitPegPorts \(PeiServices=.*Policy=.*\) at \./linkforge/peg/init_peg_ports\.cpp:[0-9]+'
  expect lf '^#0  linkforge::ConfigurePegPort \(Policy=0x[0-9a-f]+, Table=0x[0-9a-f]+, Index=0,'
  expect lf '^#1  0x[0-9a-f]+ in linkforge::InitPegPorts .* at \./linkforge/peg/init_peg_ports\.cpp:[0-9]+'
  expect lf '^#2  0x[0-9a-f]+ in linkforge::LinkForgeEntry .* at \./linkforge/core/entry\.cpp:[0-9]+'
  expect lf 'PciRead16\(entry\.Bus, entry\.Device, entry\.Function, kVendorId\)'   # list
  expect lf '^\$1 = 0$'             # Index
  expect lf '^\$2 = 2 '             # the policy field, as --set gave it
  expect lf '^\$3 = 6 '             # D6:F0 is the table's first port
  expect lf 'Hardware watchpoint 3: -location Table->Entry\[1\]\.CardPresent'
  expect lf '^0x[0-9a-f]+ in linkforge::InitPegPorts .* at \./linkforge/peg/init_peg_ports\.cpp:133'  # finish
  expect lf '=> 0xfff[0-9a-f]+ <linkforge::InitPegPorts'   # after finish and stepi, in the caller
  expect lf '^\$4 = [0-9]+$'         # speed, a local
  expect lf '^Old value = 0 '        # the watchpoint: the module found the card in 00:01.0
  expect lf '^New value = 1 '
  expect lf 'in linkforge::InitPegPorts .* at \./linkforge/peg/init_peg_ports\.cpp:16[0-9]'
  expect lf 'stopping when the module reads or writes 00:01\.0\+0x03e \(0xf800803e\)'
  expect lf 'break-access: 00:01\.0\+0x03e: read of 2 bytes at 0xf800803e'
  expect lf '^#0  .*linkforge::MmioRead16 '
  expect lf '^00:01\.0\+0x03e = 0x[0-9a-f]+ \(16 bits\)$'
  expect lf '^00:01\.0\+0x03e = 0x18 \(16 bits\)$'
  expect lf '^virtual clock: [0-9]+ ns'
  expect lf '^trace: [0-9]+ events; the last: r16 f800803e'
  expect lf 'unknown monitor command "nonsense"'
  expect lf 'exited normally'
fi

# ---- ImageWarden: VerifyCapsule in the SMRAM copy ----
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sign.pem 2>/dev/null
openssl pkey -in root.pem -pubout -out root_pub.pem
head -c 8192 /dev/zero > image.bin
printf '[[area]]\noffset = 0\nsize = 4096\nsigned = true\nfid = 16\n\n[[area]]\noffset = 4096\nsize = 4096\nsigned = false\n' \
  > layout.toml
"$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key sign.pem -o good.cap \
  > /dev/null || fail "capsule build"
cat > iw.gdb <<'EOF'
monitor images
break VerifyCapsule
continue
print/x $pc
bt 1
print Capsule
continue
EOF
if serve iw "$capsule" verify good.cap --root-key root_pub.pem --image "$bin/ImageWarden.efi"; then
  client iw "$bin/ImageWarden.debug" iw.gdb
  wait "$served"; rc=$?
  [ "$rc" = 0 ] || fail "capsule verify under GDB: exit $rc"
  expect iw 'Breakpoint 1, imagewarden::VerifyCapsule \(Capsule=0x[0-9a-f]+\) at \./imagewarden/verify/verify_capsule\.cpp:[0-9]+'
  expect iw 'exited normally'
  smram=$(grep -o 'SMRAM copy at 0x[0-9a-f]*' iw.log | grep -o '0x.*')
  boot=$(grep -o 'boot-time copy at 0x[0-9a-f]*' iw.log | grep -o '0x.*')
  pc=$(grep -o '^\$1 = 0x[0-9a-f]*' iw.log | grep -o '0x.*')
  if [ -z "$smram" ] || [ -z "$boot" ] || [ -z "$pc" ]; then
    fail "iw: no copies or pc in the output"
  elif ! (( pc > smram && pc - smram < smram - boot )); then
    fail "iw: the breakpoint at $pc is not in the SMRAM copy at $smram (boot-time copy at $boot)"
  fi
  grep -qx EFI_SUCCESS iw.out || fail "iw: the capsule's answer under GDB: $(cat iw.out)"
fi

# ---- A client that only continues changes nothing ----
echo continue > continue.gdb
"$sim" boot --image "$bin/LinkForge.efi" --trace plain.trace --json plain.json > plain.txt 2> /dev/null
plain_rc=$?
if serve cont "$sim" boot --image "$bin/LinkForge.efi" --trace cont.trace --json cont.json; then
  client cont "$bin/LinkForge.debug" continue.gdb
  wait "$served"; rc=$?
  [ "$rc" = "$plain_rc" ] || fail "boot under GDB exits $rc, without $plain_rc"
  cmp -s plain.trace cont.trace || fail "the trace under GDB differs"
  cmp -s plain.json cont.json || fail "the JSON report under GDB differs"
  cmp -s plain.txt cont.out || fail "the text report under GDB differs"
fi
"$capsule" verify good.cap --root-key root_pub.pem --image "$bin/ImageWarden.efi" > plain_iw.txt 2> /dev/null
plain_rc=$?
if serve cont_iw "$capsule" verify good.cap --root-key root_pub.pem --image "$bin/ImageWarden.efi"; then
  client cont_iw "$bin/ImageWarden.debug" continue.gdb
  wait "$served"; rc=$?
  [ "$rc" = "$plain_rc" ] || fail "capsule verify under GDB exits $rc, without $plain_rc"
  cmp -s plain_iw.txt cont_iw.out || fail "capsule verify's answer under GDB differs"
fi

if (( failures )); then
  for f in *.log; do echo "==== $f"; cat "$f"; done
fi
exit $((failures > 0))
