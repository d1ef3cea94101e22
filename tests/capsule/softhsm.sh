#!/usr/bin/env bash
# Release signing with keys in a PKCS#11 token: a SoftHSM2 token in a
# temporary folder of its own, the two keys imported into it, a capsule
# signed through pkcs11: URIs (OpenSSL's PKCS#11 engine) and one signed
# detached by opensc's pkcs11-tool, both byte-identical to the one built from
# the key files, verified by the host driver and the emulated image, by key
# and by pinned fingerprint. Nothing is left behind: the token folder goes,
# the system's token store is untouched, no process is started that outlives
# its command.
# usage: softhsm.sh CAPSULE IMAGEWARDEN.efi
# Exit 77 (skipped) when SoftHSM2 or opensc is not installed.
set -uo pipefail
capsule=$(realpath "$1") iw_image=$(realpath "$2")
module=/usr/lib/softhsm/libsofthsm2.so
for tool in softhsm2-util pkcs11-tool openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
[ -f "$module" ] || { echo "skipped: $module is missing (package softhsm2)"; exit 77; }

system_tokens=/var/lib/softhsm/tokens
before=$(ls -A "$system_tokens" 2>/dev/null)
work=$(mktemp -d)
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() {  # expect NAME STATUS COMMAND...
  local name=$1 want=$2
  shift 2
  "$@" >"$work/out.txt" 2>"$work/err.txt"
  local got=$?
  if [ "$got" != "$want" ]; then
    fail "$name: exit $got, want $want"; cat "$work/out.txt" "$work/err.txt"
  else
    echo "ok   $name"
  fi
}

run() {
  cd "$work" || return 1
  mkdir tokens
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$work" > softhsm2.conf
  export SOFTHSM2_CONF=$work/softhsm2.conf
  softhsm2-util --init-token --free --label release --so-pin 87654321 --pin 1234 >/dev/null || { fail "token"; return; }
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.pem 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sign.pem 2>/dev/null
  softhsm2-util --import root.pem --token release --label root --id 01 --pin 1234 >/dev/null || fail "import root"
  softhsm2-util --import sign.pem --token release --label sign --id 02 --pin 1234 >/dev/null || fail "import sign"
  local p11=(pkcs11-tool --module "$module")
  # The public halves as the token gives them out (DER SubjectPublicKeyInfo).
  "${p11[@]}" --read-object --type pubkey --id 01 -o root_pub.der >/dev/null 2>&1 || fail "read root public key"
  "${p11[@]}" --read-object --type pubkey --id 02 -o sign_pub.der >/dev/null 2>&1 || fail "read signing public key"
  head -c 12288 /dev/urandom > image.bin
  printf '[[area]]\noffset = 0\nsize = 8192\nsigned = true\nfid = 64\n\n[[area]]\noffset = 8192\nsize = 4096\n' > layout.toml
  local common=(--image image.bin --layout layout.toml)
  expect build_from_files 0 "$capsule" build "${common[@]}" --root-key root.pem --signing-key sign.pem -o files.cap

  # Through the engine: the PIN in the URI as a value and as a file; the
  # module by flag and by PKCS11_MODULE_PATH. Where the engine is not
  # installed, its absence must be what the build reports.
  echo -n 1234 > pin.txt
  local root_uri="pkcs11:token=release;object=root;type=private?pin-value=1234"
  local sign_uri="pkcs11:token=release;id=%02;type=private?pin-source=file:$work/pin.txt"
  signed=(detached.cap)
  if ! openssl engine -t pkcs11 >/dev/null 2>&1; then
    echo "note: OpenSSL's PKCS#11 engine is not installed; only its absence and the detached flow are checked"
    expect engine_not_installed 2 "$capsule" build "${common[@]}" --root-key "$root_uri" --signing-key "$sign_uri" \
      --pkcs11-module "$module" -o never.cap
    grep -q "PKCS#11 engine cannot be loaded" err.txt || fail "engine absence: $(cat err.txt)"
  else
    signed+=(token.cap)
    expect build_through_token 0 "$capsule" build "${common[@]}" --root-key "$root_uri" --signing-key "$sign_uri" \
      --pkcs11-module "$module" -o token.cap
    cmp -s token.cap files.cap || fail "the token-signed capsule differs from the one signed with the key files"
    expect build_module_from_environment 0 env PKCS11_MODULE_PATH="$module" "$capsule" build "${common[@]}" \
      --root-key "$root_uri" --signing-key "$sign_uri" -o token_env.cap
    cmp -s token_env.cap files.cap || fail "PKCS11_MODULE_PATH: another capsule"
    # A private key is seen only after login; the PIN is never printed.
    # When a key does not load, the engine (libp11 0.4.12) never frees the key
    # methods it made (they are lost at exit, after its library is unloaded):
    # a sanitizer build is told not to count that library's leak for these
    # three runs.
    local engine_leaks=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
    expect build_without_pin 2 "${engine_leaks[@]}" "$capsule" build "${common[@]}" \
      --root-key "pkcs11:token=release;object=root;type=private" --signing-key "$sign_uri" \
      --pkcs11-module "$module" -o never.cap
    grep -q "pin-value=PIN or pin-source=FILE" err.txt || fail "no PIN: $(cat err.txt)"
    expect build_wrong_pin 2 "${engine_leaks[@]}" "$capsule" build "${common[@]}" \
      --root-key "pkcs11:token=release;object=root;type=private?pin-value=9999" --signing-key "$sign_uri" \
      --pkcs11-module "$module" -o never.cap
    grep -q "PIN incorrect" err.txt && ! grep -q 9999 err.txt || fail "wrong PIN: $(cat err.txt)"
    expect build_no_such_key 2 "${engine_leaks[@]}" "$capsule" build "${common[@]}" \
      --root-key "pkcs11:token=release;id=%09;type=private?pin-value=1234" --signing-key "$sign_uri" \
      --pkcs11-module "$module" -o never.cap
    grep -q "id=%09;type=private?pin-value=\*\*\*: the token gives no private key" err.txt ||
      fail "no such key: $(cat err.txt)"
  fi
  # A module that is not one: missing, not a library, a library without the PKCS#11 entry.
  for bad in "$work/nope.so" "$work/softhsm2.conf" /usr/lib/x86_64-linux-gnu/libcrypto.so.3; do
    expect "module_${bad##*/}" 2 "$capsule" build "${common[@]}" --root-key "$root_uri" --signing-key "$sign_uri" \
      --pkcs11-module "$bad" -o never.cap
    grep -q "the PKCS#11 module $bad cannot be used" err.txt && [ "$(wc -l < err.txt)" = 1 ] ||
      fail "module $bad: $(cat err.txt)"
  done
  # Without the engine, the tool says so and names the detached way.
  mkdir no-engines
  expect engine_absent 2 env OPENSSL_ENGINES="$work/no-engines" "$capsule" build "${common[@]}" --root-key "$root_uri" \
    --signing-key "$sign_uri" --pkcs11-module "$module" -o never.cap
  grep -q "PKCS#11 engine cannot be loaded.*--to-be-signed" err.txt || fail "engine absence: $(cat err.txt)"
  [ "$(wc -l < err.txt)" = 1 ] || fail "more than one line on stderr: $(cat err.txt)"
  [ ! -e never.cap ] || fail "a refused build wrote its output"

  # Detached: the token signs what the tool wrote, through pkcs11-tool.
  local sign=("${p11[@]}" --login --pin 1234 --sign --mechanism SHA256-RSA-PKCS)
  expect to_be_signed 0 "$capsule" build "${common[@]}" --root-key root_pub.der --signing-key sign_pub.der --to-be-signed tbs
  "${sign[@]}" --id 02 -i tbs/image.bin -o image.sig >/dev/null 2>&1 || fail "pkcs11-tool image signature"
  expect attach_image 0 "$capsule" attach tbs --signature image=image.sig
  "${sign[@]}" --id 01 -i tbs/root.bin -o root.sig >/dev/null 2>&1 || fail "pkcs11-tool root signature"
  expect attach_both 0 "$capsule" attach tbs --signature image=image.sig --signature root=root.sig -o detached.cap
  cmp -s detached.cap files.cap || fail "the detached capsule differs from the one built in one step"

  fingerprint=SHA256:$(openssl pkey -pubin -inform DER -in root_pub.der -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)
  for cap in "${signed[@]}"; do
    expect "verify_${cap%.cap}_host_driver" 0 "$capsule" verify "$cap" --root-key root_pub.der
    expect "verify_${cap%.cap}_emulated" 0 "$capsule" verify "$cap" --root-key root_pub.der --image "$iw_image"
    expect "verify_${cap%.cap}_pinned" 0 "$capsule" verify "$cap" --root-key-fingerprint "$fingerprint"
    expect "verify_${cap%.cap}_pinned_emulated" 0 "$capsule" verify "$cap" --root-key-fingerprint "$fingerprint" \
      --image "$iw_image"
  done
}

run
cd /
rm -rf "$work"
[ ! -e "$work" ] || fail "the token folder $work is still there"
[ "$(ls -A "$system_tokens" 2>/dev/null)" = "$before" ] || fail "the system's token store $system_tokens changed"
[ "$failures" -eq 0 ] && echo "token signing: ${signed[*]} verified" || { echo "$failures failures"; exit 1; }
