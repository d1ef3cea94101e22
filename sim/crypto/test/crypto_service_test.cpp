// The OpenSSL crypto service through its protocol slots: outside test vectors,
// multi-range hashing as one message, the key store and argument checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "sim/crypto/crypto_service.h"
#include "sim/crypto/rsa_keys.h"

namespace {

// Drives the crypto service through its protocol function pointers, with a new Slots object for
// each test or vector. Hash leaves its result in the digest member and Verify checks a signature
// against that member, so Hash has to run first. Published vectors cover signature verification, a
// freshly generated key covers the argument checks, and the Sha256 helper gives the hash that the
// service's result is compared with.
constexpr EFI_GUID kRsa = EFI_CERT_RSA2048_GUID;
constexpr EFI_GUID kSha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
constexpr EFI_GUID kRootKeyId = ROOT_KEY_ID_GUID;

// Takes two digits at a time, so "0aff" gives 0x0a and 0xff, and "" gives an empty vector. A last
// odd digit is dropped, and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Slots {
  simcrypto::CryptoService service;
  // Initialised from service, so it has to be declared after it.
  CryptoServiceProtocol* p = service.Protocol();
  uint8_t digest[32] = {};
  EFI_STATUS Hash(const std::vector<std::vector<uint8_t>>& pieces) {
    // These hold pointers into the caller's pieces, which outlive the call.
    std::vector<const VOID*> starts;
    std::vector<UINTN> lengths;
    for (const auto& piece : pieces) {
      starts.push_back(piece.data());
      lengths.push_back(piece.size());
    }
    return p->HashData(p, &kSha256, pieces.size(), starts.data(), lengths.data(), digest);
  }
  // The key comes by value because the blob needs a pointer to writable bytes. The default flags
  // value is the one the service accepts; SignatureChecks passes 1 to see it refused.
  EFI_STATUS Verify(std::vector<uint8_t> key, const std::vector<uint8_t>& sig, UINT32 flags = 2) {
    CryptoBlob k{kRsa, 256, 0, key.data()};
    CryptoBlob d{kSha256, 32, 0, digest};
    return p->VerifySignature(p, &k, &d, sig.data(), sig.size(), flags);
  }
};

// Every 2048-bit, e = 65537 vector: HashData over the message, then
// VerifySignature of that digest. "acceptable" vectors (a DigestInfo without
// the NULL parameters) are rejected: the signer side always emits the DER
// form, and accepting a second encoding only widens what verifies.
TEST(Wycheproof, Rsa2048Sha256Pkcs1) {
  const std::filesystem::path file = IW_WYCHEPROOF_FILE;
  ASSERT_TRUE(std::filesystem::exists(file)) << "test vectors not found at " << file;
  nlohmann::json doc = nlohmann::json::parse(std::ifstream(file));
  int valid = 0, invalid = 0, acceptable = 0, skipped_groups = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto& pk = group["publicKey"];
    // The hex text is 65537, the one exponent PublicKeyFromModulus uses, so groups with another
    // exponent cannot be expressed through this interface.
    if (pk["publicExponent"].get<std::string>() != "010001") {
      ++skipped_groups;
      continue;
    }
    // A big-endian integer with its top bit set may carry a leading zero byte to stay positive.
    // Such a modulus arrives as 257 bytes and is cut to the 256 the service requires.
    std::vector<uint8_t> modulus = FromHex(pk["modulus"].get<std::string>());
    while (modulus.size() > 256 && modulus.front() == 0) modulus.erase(modulus.begin());
    ASSERT_EQ(modulus.size(), 256u);
    for (const auto& t : group["tests"]) {
      // A new object for each vector keeps one message's digest from reaching the next check.
      Slots s;
      ASSERT_EQ(s.Hash({FromHex(t["msg"].get<std::string>())}), EFI_SUCCESS);
      EFI_STATUS status = s.Verify(modulus, FromHex(t["sig"].get<std::string>()));
      const std::string result = t["result"];
      const std::string label = "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
      if (result == "valid") {
        EXPECT_EQ(status, EFI_SUCCESS) << label;
        ++valid;
      } else {
        // A well-formed signature that does not verify is EFI_SECURITY_VIOLATION;
        // the empty one arrives as a null pointer and is EFI_INVALID_PARAMETER.
        EXPECT_TRUE(status == EFI_SECURITY_VIOLATION || status == EFI_INVALID_PARAMETER) << label << " (" << result << ")";
        (result == "acceptable" ? acceptable : invalid)++;
      }
    }
  }
  // The loop alone would pass on a file with no usable groups, so these counts make sure that
  // enough vectors of each kind were run.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 200);
  EXPECT_EQ(acceptable, 1);
  std::printf("wycheproof: %d valid verified, %d invalid and %d acceptable rejected, %d groups with e != 65537 skipped\n",
              valid, invalid, acceptable, skipped_groups);
}

TEST(CryptoService, RangesHashAsOneMessage) {
  Slots s;
  // b is empty and its data pointer may be null, which the service has to accept for a zero
  // length.
  std::vector<uint8_t> a(1000, 0x11), b(0), c(37, 0x22);
  ASSERT_EQ(s.Hash({a, b, c}), EFI_SUCCESS);
  auto expected = simcrypto::Sha256({a, b, c});
  std::vector<uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  // First shows that the helper gives the same hash for split and joined input, so that the
  // comparison below also proves it for the service.
  EXPECT_EQ(expected, simcrypto::Sha256({joined}));
  EXPECT_EQ(std::vector<uint8_t>(s.digest, s.digest + 32), std::vector<uint8_t>(expected.begin(), expected.end()));
  EFI_GUID other = kRsa;
  // With a range count of 0 the null arrays pass the argument check, which leaves the algorithm as
  // the only reason to refuse.
  EXPECT_EQ(s.p->HashData(s.p, &other, 0, nullptr, nullptr, s.digest), EFI_UNSUPPORTED);
}

TEST(CryptoService, SignatureChecks) {
  Slots s;
  simcrypto::Pkey key = simcrypto::GenerateRsa2048();
  simcrypto::Modulus modulus;
  ASSERT_EQ(simcrypto::ExtractModulus(key.get(), &modulus), std::nullopt);
  std::vector<uint8_t> message = {1, 2, 3};
  auto sig = simcrypto::SignSha256(key.get(), {message});
  std::vector<uint8_t> signature(sig.begin(), sig.end());
  std::vector<uint8_t> mod(modulus.begin(), modulus.end());
  ASSERT_EQ(s.Hash({message}), EFI_SUCCESS);
  EXPECT_EQ(s.Verify(mod, signature), EFI_SUCCESS);
  EXPECT_EQ(s.Verify(mod, signature, 1), EFI_UNSUPPORTED);
  // One flipped bit must be enough to fail; the same operation afterwards restores the signature.
  signature[255] ^= 1;
  EXPECT_EQ(s.Verify(mod, signature), EFI_SECURITY_VIOLATION);
  signature[255] ^= 1;
  // Flipping 0x40 leaves the top bit alone, so the modulus is still 2048 bits long. The call
  // therefore gets as far as the signature check and does not fail on the key's size.
  mod[0] ^= 0x40;
  EXPECT_EQ(s.Verify(mod, signature), EFI_SECURITY_VIOLATION);
  mod[0] ^= 0x40;
  // Blobs a strict service refuses, though the signature verifies.
  const struct {
    const char* name;
    CryptoBlob key, digest;
  } refused[] = {
      {"key_of_digest_type", {kSha256, 256, 0, mod.data()}, {kSha256, 32, 0, s.digest}},
      {"key_reserved_set", {kRsa, 256, 1, mod.data()}, {kSha256, 32, 0, s.digest}},
      {"digest_reserved_set", {kRsa, 256, 0, mod.data()}, {kSha256, 32, 0x80000000u, s.digest}},
  };
  // Copied because the table is const while the slot takes pointers to non-const blobs.
  for (auto r : refused) {
    EXPECT_EQ(s.p->VerifySignature(s.p, &r.key, &r.digest, signature.data(), 256, 2), EFI_INVALID_PARAMETER) << r.name;
  }
}

TEST(CryptoService, KeyStore) {
  Slots s;
  std::vector<uint8_t> root(256);
  // Gives the 256 bytes distinct values, so a shifted or partial copy would show.
  for (size_t i = 0; i < root.size(); ++i) root[i] = static_cast<uint8_t>(i);
  uint8_t out[256] = {};
  CryptoBlob blob{};
  blob.Size = 256;
  blob.Data = out;
  EXPECT_EQ(s.p->GetKey(s.p, &blob, &kRootKeyId, 256, 0), EFI_NOT_FOUND);
  s.service.StoreRootKey(root);
  EXPECT_EQ(s.p->GetKey(s.p, &blob, &kRootKeyId, 256, 0), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 256), root);
  EXPECT_EQ(std::memcmp(&blob.Type, &kRsa, 16), 0);
  // The stored length is still asked for correctly here; only the capacity is short. The next case
  // turns this round, with room for 256 bytes but a request for 128.
  blob.Size = 128;
  EXPECT_EQ(s.p->GetKey(s.p, &blob, &kRootKeyId, 256, 0), EFI_BUFFER_TOO_SMALL);
  blob.Size = 256;
  EXPECT_EQ(s.p->GetKey(s.p, &blob, &kRootKeyId, 128, 0), EFI_INVALID_PARAMETER);
  blob.Reserved = 1;
  EXPECT_EQ(s.p->GetKey(s.p, &blob, &kRootKeyId, 256, 0), EFI_INVALID_PARAMETER);
  blob.Reserved = 0;
  // All other arguments are valid again, so the unknown id alone decides the result.
  EXPECT_EQ(s.p->GetKey(s.p, &blob, &kSha256, 256, 0), EFI_NOT_FOUND);
}

}  // namespace
