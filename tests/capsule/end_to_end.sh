#!/usr/bin/env bash
# End-to-end run of the capsule tool: keys made with stock openssl, a capsule
# built from a layout file, verified by the driver, damaged, re-signed with
# `openssl dgst -sha256 -sign`, and a set of malformed inputs each rejected
# with a message and the documented exit status.
set -uo pipefail
capsule=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
expect() {  # expect NAME STATUS COMMAND...
  local name=$1 want=$2
  shift 2
  "$@" >out.txt 2>err.txt
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $got, want $want"; cat out.txt err.txt; failures=$((failures + 1))
  else
    echo "ok   $name (exit $got)"
  fi
}
first_line() { head -n 1 out.txt; }

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sign.pem 2>/dev/null
openssl pkey -in root.pem -pubout -out root_pub.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem 2>/dev/null
openssl pkey -in other.pem -pubout -out other_pub.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out small.pem 2>/dev/null
head -c 8192 /dev/urandom > image.bin

cat > layout.toml <<'TOML'
[[area]]
offset = 0
size = 4096
signed = true
fid = 16

[[area]]
offset = 4096
size = 4096
signed = false
TOML

tag=$("$capsule" tag)
[ ${#tag} -eq 5 ] || { echo "FAIL tag: '$tag'"; failures=$((failures + 1)); }

expect build 0 "$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key sign.pem -o good.cap
expect verify_good 0 "$capsule" verify good.cap --root-key root_pub.pem
[ "$(first_line)" = EFI_SUCCESS ] || { echo "FAIL verify_good first line: $(first_line)"; failures=$((failures + 1)); }
expect inspect_good 0 "$capsule" inspect good.cap --root-key root_pub.pem
grep -q "result: every check passes" out.txt || { echo "FAIL inspect_good text"; failures=$((failures + 1)); }
expect verify_other_root 1 "$capsule" verify good.cap --root-key other_pub.pem
[ "$(first_line)" = EFI_SECURITY_VIOLATION ] || { echo "FAIL other root first line"; failures=$((failures + 1)); }
expect build_other_tag 0 "$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key sign.pem --tag XXXXX -o other_tag.cap
expect verify_other_tag 1 "$capsule" verify other_tag.cap --root-key root_pub.pem
expect inspect_other_tag 1 "$capsule" inspect other_tag.cap
grep -q 'rejected at "platform tag"' out.txt || { echo "FAIL inspect_other_tag reason"; cat out.txt; failures=$((failures + 1)); }

# Layout: table at 1112 with two areas and the ending entry (72 bytes), image at 1184.
# The image signature covers area 0 (capsule 1184..5279), then the table.
cp good.cap resigned.cap
printf 'tampered' | dd of=resigned.cap bs=1 seek=2000 conv=notrunc status=none
expect verify_tampered 1 "$capsule" verify resigned.cap --root-key root_pub.pem
dd if=resigned.cap of=signed.bin bs=1 skip=1184 count=4096 status=none
dd if=resigned.cap bs=1 skip=1112 count=72 status=none >> signed.bin
openssl dgst -sha256 -sign sign.pem -out image.sig signed.bin
dd if=image.sig of=resigned.cap bs=1 seek=328 conv=notrunc status=none
dd if=resigned.cap of=cert.bin bs=1 skip=32 count=552 status=none
openssl dgst -sha256 -sign root.pem -out root.sig cert.bin
dd if=root.sig of=resigned.cap bs=1 seek=856 conv=notrunc status=none
expect verify_openssl_signed 0 "$capsule" verify resigned.cap --root-key root_pub.pem
[ "$(first_line)" = EFI_SUCCESS ] || { echo "FAIL openssl-signed first line"; failures=$((failures + 1)); }

# Detached, with stock openssl: the image's digest through pkeyutl, the
# root's bytes through dgst. The capsule is the one-step build's, byte for byte.
openssl pkey -in sign.pem -pubout -out sign_pub.pem
expect to_be_signed 0 "$capsule" build --image image.bin --layout layout.toml --root-key root_pub.pem --signing-key sign_pub.pem --to-be-signed tbs
openssl pkeyutl -sign -inkey sign.pem -pkeyopt digest:sha256 -in tbs/image.digest -out tbs_image.sig
expect attach_image 0 "$capsule" attach tbs --signature image=tbs_image.sig
openssl dgst -sha256 -sign root.pem -out tbs_root.sig tbs/root.bin
expect attach_both 0 "$capsule" attach tbs --signature image=tbs_image.sig --signature root=tbs_root.sig -o detached.cap
cmp -s detached.cap good.cap || { echo "FAIL detached capsule differs from the one-step build"; failures=$((failures + 1)); }
openssl dgst -sha256 -sign sign.pem -out tbs_image2.sig tbs/image.bin
cmp -s tbs_image.sig tbs_image2.sig || { echo "FAIL pkeyutl over the digest and dgst over the bytes differ"; failures=$((failures + 1)); }

# Unsigned area: changes pass, as the README says.
cp good.cap unsigned_change.cap
printf 'x' | dd of=unsigned_change.cap bs=1 seek=$((1184 + 5000)) conv=notrunc status=none
expect verify_unsigned_change 0 "$capsule" verify unsigned_change.cap --root-key root_pub.pem

# Truncated files: rejected with a message, the driver never sees them.
head -c 1111 good.cap > short.cap
expect verify_shorter_than_1112 1 "$capsule" verify short.cap --root-key root_pub.pem
grep -q truncated err.txt || { echo "FAIL short message"; failures=$((failures + 1)); }
head -c $(( $(stat -c %s good.cap) - 1 )) good.cap > short2.cap
expect verify_shorter_than_size 1 "$capsule" verify short2.cap --root-key root_pub.pem
expect inspect_truncated 1 "$capsule" inspect short2.cap
: > empty.cap
expect verify_empty 1 "$capsule" verify empty.cap --root-key root_pub.pem

# Usage and file errors: exit 2 with a message naming the problem.
expect verify_missing_file 2 "$capsule" verify nope.cap --root-key root_pub.pem
expect verify_bad_key 2 "$capsule" verify good.cap --root-key image.bin
expect verify_small_key 2 "$capsule" verify good.cap --root-key small.pem
grep -q "1024 bits" err.txt || { echo "FAIL small key message"; cat err.txt; failures=$((failures + 1)); }
expect no_subcommand 2 "$capsule"
expect unknown_option 2 "$capsule" verify good.cap --root-key root_pub.pem --bogus
printf '[[area]]\noffset = 0\nsize = 4096\nsigned = true\nfid = 18\n' > bad_fid.toml
expect build_bad_fid 2 "$capsule" build --image image.bin --layout bad_fid.toml --root-key root.pem --signing-key sign.pem -o x.cap
printf '[[area]]\noffset = 0\nsize = 99999\nsigned = true\nfid = 0\n' > outside.toml
expect build_area_outside 2 "$capsule" build --image image.bin --layout outside.toml --root-key root.pem --signing-key sign.pem -o x.cap
printf '[[area]]\noffset = 0\nsize = 16\ncolour = "red"\n' > unknown.toml
expect build_unknown_key 2 "$capsule" build --image image.bin --layout unknown.toml --root-key root.pem --signing-key sign.pem -o x.cap
printf '[[area]\noffset = ' > broken.toml
expect build_broken_toml 2 "$capsule" build --image image.bin --layout broken.toml --root-key root.pem --signing-key sign.pem -o x.cap
expect build_public_key_as_signer 2 "$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key root_pub.pem -o x.cap
expect build_bad_tag 2 "$capsule" build --image image.bin --layout layout.toml --root-key root.pem --signing-key sign.pem --tag TOOLONG -o x.cap

# Keys as users bring them: the fingerprint is openssl's digest of the DER
# SubjectPublicKeyInfo; DER public keys and X.509 certificates (PEM or DER)
# verify like the PEM public key.
# inspect prints it in the colon form of `openssl dgst -sha256 -c`.
want_fp=$(openssl pkey -pubin -in root_pub.pem -outform DER | openssl dgst -sha256 -c | sed 's/^.*= //')
expect inspect_fingerprint 0 "$capsule" inspect good.cap --root-key root_pub.pem
grep -q "root key          SHA256:$want_fp\$" out.txt || { echo "FAIL fingerprint is not openssl's ($want_fp)"; cat out.txt; failures=$((failures + 1)); }
openssl pkey -pubin -in root_pub.pem -outform DER -out root_pub.der
openssl req -new -x509 -key root.pem -subj /CN=platform-root -days 1 -out root_cert.pem 2>/dev/null
openssl x509 -in root_cert.pem -outform DER -out root_cert.der
for key in root_pub.der root_cert.pem root_cert.der; do
  expect "verify_key_$key" 0 "$capsule" verify good.cap --root-key "$key"
  expect "inspect_key_$key" 0 "$capsule" inspect good.cap --root-key "$key"
done
openssl req -new -x509 -key other.pem -subj /CN=other-root -days 1 -outform DER -out other_cert.der 2>/dev/null
expect verify_other_cert 1 "$capsule" verify good.cap --root-key other_cert.der

# verify names the check that failed, as inspect does.
expect verify_names_root_key 1 "$capsule" verify good.cap --root-key other_pub.pem
grep -q '^failed check: root key: differs from the given root key' out.txt || { echo "FAIL verify reason (root key)"; cat out.txt; failures=$((failures + 1)); }
expect verify_names_tag 1 "$capsule" verify other_tag.cap --root-key root_pub.pem
grep -q '^failed check: platform tag: ' out.txt || { echo "FAIL verify reason (tag)"; cat out.txt; failures=$((failures + 1)); }

# inspect --json and --html: the same checks, where each looked.
expect inspect_json 1 "$capsule" inspect other_tag.cap --root-key root_pub.pem --json -
python3 - out.txt <<'PY' || { echo "FAIL inspect --json"; cat out.txt; failures=$((failures + 1)); }
import json, sys
j = json.load(open(sys.argv[1]))
assert j["result"] == "rejected" and j["rejected_at"] == "platform tag", j["rejected_at"]
checks = {c["name"]: c for c in j["checks"]}
assert checks["capsule identity"]["result"] == "pass" and checks["capsule identity"]["at"] == 0
assert checks["root key"]["at"] == 600 and checks["root key"]["length"] == 256
tag = checks["platform tag"]
assert tag["result"] == "fail" and tag["at"] == 1184 + 16, tag
kinds = {r["kind"] for r in j["regions"]}
assert {"header", "key", "signature", "table", "record", "area"} <= kinds, kinds
assert any(r["kind"] == "area" and r["signed"] for r in j["regions"])
assert any(r["kind"] == "area" and not r["signed"] for r in j["regions"])
PY
expect inspect_html 0 "$capsule" inspect good.cap --root-key root_pub.pem --html good.html
grep -q '<svg class="bytemap"' good.html && ! grep -qi -E '<script|https?://' good.html ||
  { echo "FAIL inspect --html page"; failures=$((failures + 1)); }
expect inspect_html_on_capsule 2 "$capsule" inspect good.cap --html good.cap

# Random garbage of capsule size: rejected, no crash.
for i in 1 2 3; do
  head -c 6000 /dev/urandom > junk.cap
  expect "verify_junk_$i" 1 "$capsule" verify junk.cap --root-key root_pub.pem
  expect "inspect_junk_$i" 1 "$capsule" inspect junk.cap
done

[ "$failures" -eq 0 ] && echo "all end-to-end checks pass" || { echo "$failures failures"; exit 1; }
