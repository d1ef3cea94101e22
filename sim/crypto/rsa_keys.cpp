// RSA key helpers on OpenSSL 3 EVP interfaces.
#include "sim/crypto/rsa_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <stdexcept>

#include "sim/files/hex.h"

namespace simcrypto {
namespace {

// Wraps OpenSSL's C calls so that keys travel as owning pointers, and moduli and signatures as
// 256-byte arrays. A key is generated or read from PEM, ExtractModulus reduces it to its modulus,
// and PublicKeyFromModulus rebuilds a public key by supplying the exponent 65537 that extraction
// insisted on. Signing and hashing feed a list of pieces to one digest, so how the data is split
// does not matter. Generation and signing throw on failure, while loading, extraction and
// rebuilding return an empty pointer or a message.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

Pkey GenerateRsa2048() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    throw std::runtime_error("RSA key generation failed");
  }
  return Pkey(key);
}

// With want_private false a private key file is accepted as well, and the key returned then still
// holds its private half. error is written on each failure path and must not be null.
Pkey LoadPemKey(const std::string& path, bool want_private, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": cannot open";
    return nullptr;
  }
  // Without a callback or passphrase OpenSSL falls back to its default, which asks on the terminal
  // when the key is encrypted.
  EVP_PKEY* key = want_private ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                               : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  if (!key && !want_private) {
    // A private key file also carries the public half.
    std::rewind(f);
    key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  }
  std::fclose(f);
  if (!key) {
    *error = path + (want_private ? ": not a PEM private key" : ": not a PEM public key");
    return nullptr;
  }
  return Pkey(key);
}

bool WritePem(const EVP_PKEY* key, const std::string& path, bool private_key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  int ok = private_key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_PUBKEY(f, key);
  // fclose comes first so the file is closed even after a failed write. Its result counts because
  // buffered bytes may reach the disk only at that point.
  return std::fclose(f) == 0 && ok == 1;
}

std::optional<std::string> ExtractModulus(const EVP_PKEY* key, Modulus* out) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "not an RSA key";
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) {
    // Only n can be held here, since e is fetched last and its fetch failed or never ran. BN_free
    // accepts null.
    BN_free(n);
    return "RSA key without modulus or exponent";
  }
  // From here on the wrappers own both numbers, so each return below frees them.
  Bn nn(n), ee(e);
  if (BN_num_bits(n) != 2048) return "RSA key of " + std::to_string(BN_num_bits(n)) + " bits, need 2048";
  if (!BN_is_word(e, 65537)) return "RSA exponent is not 65537";
  // A 2048-bit number fills the 256 bytes exactly, most significant byte first.
  if (BN_bn2binpad(n, out->data(), static_cast<int>(out->size())) != 256) return std::string("RSA modulus does not fit 256 bytes");
  return std::nullopt;
}

Pkey PublicKeyFromModulus(std::span<const uint8_t> modulus) {
  Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn e(BN_new());
  if (!n || !e || !BN_set_word(e.get(), 65537)) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get())) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param has written their values out,
  // after which it can go.
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  // Stays null when the context or its set-up fails, so the caller gets an empty Pkey and has to
  // test for it.
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0) {
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  OSSL_PARAM_free(params);
  return Pkey(key);
}

Signature SignSha256(const EVP_PKEY* key, const std::vector<std::span<const uint8_t>>& pieces) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Owned by md once EVP_DigestSignInit sets it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    throw std::runtime_error("signing set-up failed");
  }
  for (auto piece : pieces) {
    if (EVP_DigestSignUpdate(md.get(), piece.data(), piece.size()) <= 0) throw std::runtime_error("signing failed");
  }
  Signature sig{};
  // Goes in as the capacity and comes back as the bytes written. An RSA-1024 key would write 128
  // and be refused by the length test below.
  size_t length = sig.size();
  if (EVP_DigestSignFinal(md.get(), sig.data(), &length) <= 0 || length != sig.size()) {
    throw std::runtime_error("signing failed (is the key RSA-2048?)");
  }
  return sig;
}

std::array<uint8_t, 32> Sha256(const std::vector<std::span<const uint8_t>>& pieces) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::array<uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (auto piece : pieces) EVP_DigestUpdate(md.get(), piece.data(), piece.size());
  EVP_DigestFinal_ex(md.get(), out.data(), &length);
  return out;
}

std::string KeyFingerprint(std::span<const uint8_t> modulus) {
  Pkey key = PublicKeyFromModulus(modulus);
  if (!key) return "";
  // Encoded into our own buffer: OpenSSL's allocator would bring its
  // source-file names into the binary.
  const int length = i2d_PUBKEY(key.get(), nullptr);
  if (length <= 0) return "";
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // i2d_PUBKEY moves the pointer past what it wrote, hence a separate variable; der still marks
  // the start. The earlier call with null only measured the length.
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key.get(), &out) != length) return "";
  return sim::HexBytes(Sha256({std::span<const uint8_t>(der)}));
}

}  // namespace simcrypto
