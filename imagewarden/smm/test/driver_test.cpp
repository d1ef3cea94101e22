// The driver as it loads: the shared object started by the DXE/SMM model,
// the boot-time copy registering the image and the SMRAM copy (a second,
// separate load) installing CapsuleVerifyProtocol.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/verify/verification_service.h"
#include "sim/crypto/crypto_service.h"
#include "sim/dxe/dxe_system.h"
#include "sim/files/words.h"

namespace {

constexpr EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kVerifyGuid = CAPSULE_VERIFY_PROTOCOL_GUID;

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    dxe_.InstallSmmBase();
    EFI_HANDLE h = nullptr;
    dxe_.Install(&h, kCryptoGuid, crypto_.Protocol());
  }
  EFI_STATUS Start() {
    std::string error;
    EFI_STATUS status = dxe_.StartDriver(IW_DRIVER_PATH, &error);
    EXPECT_TRUE(error.empty()) << error;
    return status;
  }
  CapsuleVerifyProtocol* Installed() { return static_cast<CapsuleVerifyProtocol*>(dxe_.Find(kVerifyGuid)); }

  simdxe::DxeSystem dxe_;
  simcrypto::CryptoService crypto_;
};

TEST_F(DriverTest, BothCopiesStartAndTheServiceVerifies) {
  crypto_.StoreRootKey(iwtest::TestKeys().root_modulus);
  EXPECT_EQ(sim::StatusNameWide(Start()), "EFI_SUCCESS");
  ASSERT_EQ(dxe_.Copies().size(), 2u);
  EXPECT_EQ(dxe_.SmmEntryStatus(), EFI_SUCCESS);
  EXPECT_EQ(dxe_.InstallCount(kVerifyGuid), 1u);
  EXPECT_EQ(crypto_.calls().get_key, 1);  // only the SMRAM copy fetched the key

  // Registered through the full path: device path without its end node, then the file path.
  ASSERT_EQ(dxe_.RegisteredPaths().size(), 1u);
  std::vector<uint8_t> expected(dxe_.DevicePathBytes().begin(), dxe_.DevicePathBytes().end() - 4);
  expected.insert(expected.end(), dxe_.FilePathBytes().begin(), dxe_.FilePathBytes().end());
  EXPECT_EQ(dxe_.RegisteredPaths()[0], expected);
  EXPECT_EQ(dxe_.OutstandingPool(), 0u) << "every pool allocation is freed";
  EXPECT_GE(dxe_.PoolAllocations(), 1u);
  EXPECT_EQ(dxe_.OutstandingSmramPool(), 0u) << "start-up takes no SMRAM";

  CapsuleVerifyProtocol* protocol = Installed();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->MaxImageSize, 0x400800u);
  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  iwtest::ExactBuffer buffer(capsule);
  EXPECT_EQ(sim::StatusNameWide(protocol->VerifyCapsule(buffer.data())), "EFI_SUCCESS");
  // The SMRAM copy's capsule buffer: one SMRAM pool block of MaxImageSize, kept.
  EXPECT_EQ(dxe_.OutstandingSmramPool(), 1u);
  EXPECT_EQ(dxe_.SmramPoolBytes(), 0x400800u);
}

// The two copies are separate loads: the installed record and its function
// live in the SMRAM copy's image, apart from the boot-time copy's.
TEST_F(DriverTest, CopiesHaveSeparateData) {
  crypto_.StoreRootKey(iwtest::TestKeys().root_modulus);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(dxe_.Copies().size(), 2u);
  Dl_info boot{}, smram{}, record{}, function{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(dxe_.Copies()[0].entry), &boot), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(dxe_.Copies()[1].entry), &smram), 0);
  CapsuleVerifyProtocol* protocol = Installed();
  ASSERT_NE(protocol, nullptr);
  ASSERT_NE(dladdr(protocol, &record), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(protocol->VerifyCapsule), &function), 0);
  EXPECT_NE(boot.dli_fbase, smram.dli_fbase);
  EXPECT_EQ(record.dli_fbase, smram.dli_fbase);
  EXPECT_EQ(function.dli_fbase, smram.dli_fbase);

  // The boot-time copy's record was never installed and still holds the build value;
  // changing the installed one leaves it alone.
  protocol->MaxImageSize = 1234;
  EXPECT_EQ(Installed()->MaxImageSize, 1234u);
  EXPECT_EQ(dxe_.InstallCount(kVerifyGuid), 1u);
}

TEST_F(DriverTest, FailingGetKeyLeavesProtocolUninstalled) {
  // No root key in the store: GetKey fails with EFI_NOT_FOUND.
  EFI_STATUS status = Start();
  EXPECT_EQ(sim::StatusNameWide(dxe_.SmmEntryStatus()), "EFI_NOT_FOUND");
  EXPECT_EQ(sim::StatusNameWide(status), "EFI_NOT_FOUND");
  EXPECT_EQ(Installed(), nullptr);
  EXPECT_EQ(dxe_.OutstandingPool(), 0u);
}

TEST_F(DriverTest, MissingCryptoServiceLeavesProtocolUninstalled) {
  simdxe::DxeSystem bare;  // no crypto service installed
  bare.InstallSmmBase();
  std::string error;
  EXPECT_EQ(bare.StartDriver(IW_DRIVER_PATH, &error), EFI_NOT_FOUND);
  EXPECT_EQ(bare.Find(kVerifyGuid), nullptr);
}

TEST_F(DriverTest, MissingSmmBaseFailsTheBootTimeCopy) {
  simdxe::DxeSystem bare;
  std::string error;
  EXPECT_EQ(bare.StartDriver(IW_DRIVER_PATH, &error), EFI_NOT_FOUND);
  EXPECT_EQ(bare.Copies().size(), 1u);
  EXPECT_TRUE(bare.RegisteredPaths().empty());
}

// The capsule copy buffer is not a start-up need: a pool that refuses then
// still gets the service installed; VerifyCapsule reserves on first need and
// returns the pool's status, before any crypto call, while the pool refuses.
TEST_F(DriverTest, SmramRefusedAtStartUpIsReservedOnFirstNeed) {
  crypto_.StoreRootKey(iwtest::TestKeys().root_modulus);
  dxe_.FailSmramAllocations(true);
  EXPECT_EQ(sim::StatusNameWide(Start()), "EFI_SUCCESS");
  CapsuleVerifyProtocol* protocol = Installed();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(dxe_.OutstandingSmramPool(), 0u);

  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  iwtest::ExactBuffer buffer(capsule);
  EXPECT_EQ(sim::StatusNameWide(protocol->VerifyCapsule(buffer.data())), "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(crypto_.calls().hash, 0);

  dxe_.FailSmramAllocations(false);
  EXPECT_EQ(sim::StatusNameWide(protocol->VerifyCapsule(buffer.data())), "EFI_SUCCESS");
  EXPECT_EQ(dxe_.OutstandingSmramPool(), 1u);
  EXPECT_EQ(dxe_.SmramPoolBytes(), 0x400800u);
  const size_t allocations = dxe_.SmramAllocations();
  EXPECT_EQ(sim::StatusNameWide(protocol->VerifyCapsule(buffer.data())), "EFI_SUCCESS");
  EXPECT_EQ(dxe_.SmramAllocations(), allocations) << "the block is kept";
}

TEST_F(DriverTest, SmramNeverGrantedGivesThePoolsStatusAtEveryCall) {
  crypto_.StoreRootKey(iwtest::TestKeys().root_modulus);
  dxe_.FailSmramAllocations(true);
  EXPECT_EQ(sim::StatusNameWide(Start()), "EFI_SUCCESS");
  CapsuleVerifyProtocol* protocol = Installed();
  ASSERT_NE(protocol, nullptr);
  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  iwtest::ExactBuffer buffer(capsule);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(sim::StatusNameWide(protocol->VerifyCapsule(buffer.data())), "EFI_OUT_OF_RESOURCES") << call;
  }
  // A buffer that is no capsule is refused on its header, before the pool is asked.
  std::vector<uint8_t> other = capsule;
  other[0] ^= 1;
  iwtest::ExactBuffer other_buffer(other);
  EXPECT_EQ(sim::StatusNameWide(protocol->VerifyCapsule(other_buffer.data())), "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(crypto_.calls().hash, 0);
  EXPECT_EQ(crypto_.calls().verify, 0);
  EXPECT_EQ(dxe_.OutstandingSmramPool(), 0u);
}

TEST_F(DriverTest, FailingInstallIsReturned) {
  crypto_.StoreRootKey(iwtest::TestKeys().root_modulus);
  dxe_.FailInstall(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Installed(), nullptr);
}

TEST_F(DriverTest, ChangedMaxImageSizeTakesEffectOnNextCall) {
  crypto_.StoreRootKey(iwtest::TestKeys().root_modulus);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  CapsuleVerifyProtocol* protocol = Installed();
  ASSERT_NE(protocol, nullptr);
  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  iwtest::ExactBuffer buffer(capsule);
  ASSERT_EQ(protocol->VerifyCapsule(buffer.data()), EFI_SUCCESS);
  protocol->MaxImageSize = capsule.size() - 1;
  EXPECT_EQ(protocol->VerifyCapsule(buffer.data()), EFI_SECURITY_VIOLATION);
  protocol->MaxImageSize = capsule.size();
  EXPECT_EQ(protocol->VerifyCapsule(buffer.data()), EFI_SUCCESS);
}

TEST_F(DriverTest, RootKeyFromStoreIsTheOneCompared) {
  // A platform whose root key is another key rejects a capsule signed under the test root.
  simcrypto::Pkey other = simcrypto::GenerateRsa2048();
  simcrypto::Modulus modulus;
  ASSERT_EQ(simcrypto::ExtractModulus(other.get(), &modulus), std::nullopt);
  crypto_.StoreRootKey(modulus);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<uint8_t> capsule = iwtest::StandardCapsule().Sign();
  iwtest::ExactBuffer buffer(capsule);
  EXPECT_EQ(Installed()->VerifyCapsule(buffer.data()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(crypto_.calls().hash, 0);
}

}  // namespace
