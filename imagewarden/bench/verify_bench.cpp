// VerifyCapsule on a capsule of exactly MaxImageSize bytes against OpenSSL
// alone doing the same work (hash the certificate, check the root signature,
// hash the signed area and table, check the image signature); the driver's
// copy of the capsule into its SMRAM buffer on its own; CompareBytes against
// memcmp on 256 bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "imagewarden/smm/move_bytes.h"
#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/testing/host_env.h"
#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/compare_bytes.h"
#include "imagewarden/verify/platform_tag.h"
#include "imagewarden/verify/verification_service.h"

namespace {

const std::vector<uint8_t>& FullSizeCapsule() {
  static const std::vector<uint8_t> capsule = [] {
    const size_t table_room = 2;
    const size_t image = imagewarden::kInstalledMaxImageSize - (1112 + 24 * table_room);
    iwtest::CapsuleBuilder b(image, table_room);
    b.Entry(0, 0, static_cast<uint32_t>(image), iwtest::CapsuleBuilder::kSigned)
        .Entry(1, 0, 0, 0)
        .Fid(16, imagewarden::kPlatformTag);
    return b.Sign();
  }();
  return capsule;
}

void BM_VerifyCapsule(benchmark::State& state) {
  iwtest::Env();
  const std::vector<uint8_t>& capsule = FullSizeCapsule();
  if (capsule.size() != imagewarden::InstalledProtocol().MaxImageSize) state.SkipWithError("size");
  iwtest::ExactBuffer buffer(capsule);
  for (auto _ : state) {
    EFI_STATUS status = imagewarden::InstalledProtocol().VerifyCapsule(buffer.data());
    if (status != EFI_SUCCESS) state.SkipWithError("capsule did not verify");
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capsule.size()));
}

// The part of VerifyCapsule that the copy adds: MaxImageSize bytes from the
// caller's buffer into the service's SMRAM block.
void BM_CapsuleCopy(benchmark::State& state) {
  iwtest::Env();
  const std::vector<uint8_t>& capsule = FullSizeCapsule();
  iwtest::ExactBuffer buffer(capsule);
  // The block is taken by the first capsule; one verification reserves it.
  if (imagewarden::InstalledProtocol().VerifyCapsule(buffer.data()) != EFI_SUCCESS) state.SkipWithError("verify");
  uint8_t* copy = imagewarden::Service().CapsuleCopy;
  if (copy == nullptr || imagewarden::Service().CapsuleCopyLength < capsule.size()) state.SkipWithError("no buffer");
  for (auto _ : state) {
    imagewarden::MoveBytes(copy, buffer.data(), capsule.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capsule.size()));
}

bool OpenSslVerify(const uint8_t* modulus, const uint8_t* digest, const uint8_t* sig) {
  simcrypto::Pkey key = simcrypto::PublicKeyFromModulus({modulus, 256});
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_verify(ctx, sig, 256, digest, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The same bytes and the same two checks, keys taken from the capsule's moduli each time.
void BM_OpenSslAlone(benchmark::State& state) {
  const std::vector<uint8_t>& c = FullSizeCapsule();
  const size_t image = 1112 + 48;
  for (auto _ : state) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(&c[32], 552, digest, &n, EVP_sha256(), nullptr);
    bool ok = OpenSslVerify(&c[600], digest, &c[856]);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, &c[image], c.size() - image);
    EVP_DigestUpdate(md, &c[1112], 48);
    EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    ok = ok && OpenSslVerify(&c[72], digest, &c[328]);
    if (!ok) state.SkipWithError("OpenSSL did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
}

alignas(8) uint8_t g_a[256 + 8];
alignas(8) uint8_t g_b[256 + 8];

void BM_CompareBytes256(benchmark::State& state) {
  const size_t offset = static_cast<size_t>(state.range(0));
  std::memset(g_a, 0x5A, sizeof g_a);
  std::memset(g_b, 0x5A, sizeof g_b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(imagewarden::CompareBytes(g_a + offset, g_b + offset, 256));
    benchmark::ClobberMemory();
  }
}

void BM_Memcmp256(benchmark::State& state) {
  const size_t offset = static_cast<size_t>(state.range(0));
  std::memset(g_a, 0x5A, sizeof g_a);
  std::memset(g_b, 0x5A, sizeof g_b);
  for (auto _ : state) {
    const uint8_t* a = g_a + offset;
    const uint8_t* b = g_b + offset;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(std::memcmp(a, b, 256));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_VerifyCapsule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapsuleCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareBytes256)->Arg(0)->Arg(3);
BENCHMARK(BM_Memcmp256)->Arg(0)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
