// VerifyCapsule against one table of capsules: each row builds a capsule, may
// damage it after signing, and names the verdict and how far into the crypto
// service verification got.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "imagewarden/testing/capsule_builder.h"
#include "imagewarden/testing/host_env.h"
#include "imagewarden/verify/compare_bytes.h"
#include "imagewarden/verify/platform_tag.h"
#include "imagewarden/verify/verification_service.h"
#include "imagewarden/verify/verify_capsule.h"
#include "sim/files/words.h"

namespace {

using iwtest::CapsuleBuilder;
using iwtest::StandardCapsule;
using imagewarden::kPlatformTag;
constexpr uint32_t S = CapsuleBuilder::kSigned;
constexpr EFI_STATUS kWarning = 3;  // a non-error status from the last signature check

struct Case {
  const char* name;
  std::function<CapsuleBuilder()> build;
  std::function<void(std::vector<uint8_t>&)> damage;  // after signing
  EFI_STATUS expected;
  int hash_calls;    // -1: not checked
  int verify_calls;  // -1: not checked
  std::function<void(iwtest::CountingCrypto&)> crypto = nullptr;
  std::optional<int64_t> max_size_delta = std::nullopt;  // MaxImageSize = capsule size + delta
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::function<void(std::vector<uint8_t>&)> Flip(size_t at, uint8_t mask = 0x01) {
  return [=](std::vector<uint8_t>& b) { b.at(at) ^= mask; };
}
std::function<void(std::vector<uint8_t>&)> Put16(size_t at, uint16_t v) {
  return [=](std::vector<uint8_t>& b) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
  };
}
const size_t kImage = StandardCapsule().image_offset();  // 1304

// Inserts `gap` bytes ahead of the table at 1112 and moves LayoutOffset,
// ImageOffset and CapsuleImageSize along with it.
std::function<void(std::vector<uint8_t>&)> MoveTableAndImage(uint16_t gap) {
  return [=](std::vector<uint8_t>& b) {
    b.insert(b.begin() + 1112, gap, 0xA5);
    auto add16 = [&](size_t at) { Put16(at, static_cast<uint16_t>((b[at] | (b[at + 1] << 8)) + gap))(b); };
    add16(28);
    add16(30);
    const uint32_t size = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<uint8_t>(size >> (8 * i));
  };
}

// n live entries (the first signed and tagged, the rest unsigned), then the ending entry.
CapsuleBuilder LongTable(size_t live) {
  CapsuleBuilder b(4096, 21);
  b.Entry(0, 0, 512, S).Fid(0, kPlatformTag);
  for (size_t i = 1; i < live; ++i) b.Entry(i, 512, 16, 0);
  b.Entry(live, 0, 0, 0);
  return b;
}

const Case kCases[] = {
    {"valid", StandardCapsule, nullptr, EFI_SUCCESS, 2, 2},
    // Identity and format checks come before any crypto call.
    {"capsule_guid_differs", StandardCapsule, Flip(3), EFI_SECURITY_VIOLATION, 0, 0},
    {"certificate_type_0EF0", StandardCapsule, Put16(38, 0x0EF0), EFI_SECURITY_VIOLATION, 0, 0},
    {"certificate_type_0002", StandardCapsule, Put16(38, 0x0002), EFI_SECURITY_VIOLATION, 0, 0},
    {"size_equal_to_limit", StandardCapsule, nullptr, EFI_SUCCESS, 2, 2, nullptr, 0},
    {"size_one_over_limit", StandardCapsule, nullptr, EFI_SECURITY_VIOLATION, 0, 0, nullptr, -1},
    {"size_below_1112", StandardCapsule, [](auto& b) { b[24] = 0x57; b[25] = 0x04; },  // 1111
     EFI_SECURITY_VIOLATION, 0, 0},
    {"root_key_last_byte_differs", StandardCapsule, Flip(600 + 255), EFI_SECURITY_VIOLATION, 0, 0},
    // Table length: the ending entry may be entry 19; unsigned entries count.
    {"ending_entry_19", [] { return LongTable(19); }, nullptr, EFI_SUCCESS, 2, 2},
    {"twenty_live_entries", [] { return LongTable(20); }, nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    // Area bounds against the capsule end.
    {"area_ends_at_capsule_end",
     [] { return StandardCapsule().Entry(2, 4096 - 100, 100, S); }, nullptr, EFI_SUCCESS, 2, 2},
    {"area_ends_one_past_capsule_end",
     [] { return StandardCapsule().Entry(2, 4096 - 100, 101, S); }, nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"unsigned_area_past_end_is_not_read",
     [] { return StandardCapsule().Entry(1, 4000, 0x10000, 0); }, nullptr, EFI_SUCCESS, 2, 2},
    // Firmware-ID search.
    {"fid_two_bytes_into_area",
     [] {
       CapsuleBuilder b;
       return b.Entry(0, 0, 1024, S).Entry(1, 0, 0, 0).Fid(18, kPlatformTag);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"fid_in_later_signed_area",
     [] {
       CapsuleBuilder b;
       return b.Entry(0, 0, 1024, S).Entry(1, 2048, 1024, S).Entry(2, 0, 0, 0).Fid(2048 + 64, kPlatformTag);
     },
     nullptr, EFI_SUCCESS, 2, 2},
    {"first_tagged_area_has_wrong_tag",
     [] {
       CapsuleBuilder b;
       return b.Entry(0, 0, 1024, S).Entry(1, 2048, 1024, S).Entry(2, 0, 0, 0).Fid(16, "OTHER").Fid(2048, kPlatformTag);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"fid_only_in_unsigned_area",
     [] {
       CapsuleBuilder b;
       return b.Entry(0, 0, 1024, S).Entry(1, 1024, 1024, 0).Entry(2, 0, 0, 0).Fid(1024, kPlatformTag);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"tag_runs_past_area_end",
     [] {
       CapsuleBuilder b;  // record at 1016: "$FID" inside, tag bytes 1023..1027 cross the end
       return b.Entry(0, 0, 1024, S).Entry(1, 1024, 64, S).Entry(2, 0, 0, 0).Fid(1016, kPlatformTag);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"no_signed_entries",
     [] {
       CapsuleBuilder b;
       return b.Entry(0, 0, 1024, 0).Entry(1, 0, 0, 0).Fid(16, kPlatformTag);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    // The tag is looked for only where the image signature reaches: an unsigned
    // table at 1112 that claims a tagged area does not count.
    {"unsigned_table_at_1112_claims_tagged_area",
     [] {
       CapsuleBuilder b(4096, 8);  // signed table at 1112 + 96; a decoy table at 1112
       b.SetLayoutOffset(1112 + 96);
       b.Entry(1112, 0, 2048, 1024, S).Entry(1112, 1, 0, 0, 0);
       b.Entry(1112 + 96, 0, 0, 1024, S).Entry(1112 + 96, 1, 0, 0, 0);
       return b.Fid(2048, kPlatformTag).Fid(16, "OTHER");
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"layout_offset_elsewhere_with_tag_in_signed_area",
     [] {
       CapsuleBuilder b(4096, 8);
       b.SetLayoutOffset(1112 + 96);
       b.Entry(1112, 0, 0, 0, 0);  // the table at 1112 is empty
       b.Entry(1112 + 96, 0, 0, 1024, S).Entry(1112 + 96, 1, 0, 0, 0);
       return b.Fid(16, kPlatformTag);
     },
     nullptr, EFI_SUCCESS, 2, 2},
    {"tag_only_past_covered_entries",
     [] {
       // Image starts after two entries, so the entry at the image start ends the
       // covered table; its bytes (image bytes) name a tagged area nothing signs.
       CapsuleBuilder b(4096, 2);
       b.Entry(0, 512, 512, S).Entry(1, 0, 64, 0).Entry(2, 2048, 512, S);
       return b.Fid(2048, kPlatformTag);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    // Offsets that would wrap or leave the capsule.
    {"area_offset_wraps",
     [] { return StandardCapsule().Entry(2, 0xFFFFFF00u, 0x200, S); }, nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    {"area_size_huge", [] { return StandardCapsule().Entry(2, 16, 0xFFFFFFFFu, S); }, nullptr,
     EFI_SECURITY_VIOLATION, 0, 0},
    {"image_offset_beyond_size", StandardCapsule, Put16(28, 0xFFFF), EFI_SECURITY_VIOLATION, 0, 0},
    {"layout_offset_past_end", StandardCapsule, Put16(30, 0xFFF0), EFI_SECURITY_VIOLATION, 0, 0},
    {"table_reaches_past_end",
     [] {
       CapsuleBuilder b(8, 8);  // tiny image; table at the very end, cut by the capsule end
       b.SetImageOffset(1112 + 24 * 8);
       b.SetLayoutOffset(static_cast<uint16_t>(1112 + 24 * 8 + 8 - 20));
       return b.Entry(0, 0, 8, S);
     },
     nullptr, EFI_SECURITY_VIOLATION, 0, 0},
    // Damage after signing: covered bytes fail a signature, uncovered do not.
    {"flip_in_signed_area", StandardCapsule, Flip(kImage + 700), EFI_SECURITY_VIOLATION, 2, 2},
    {"flip_in_second_signed_area", StandardCapsule, Flip(kImage + 3000, 0x80), EFI_SECURITY_VIOLATION, 2, 2},
    {"flip_in_table_unused_field", StandardCapsule, Flip(1112 + 24 + 2), EFI_SECURITY_VIOLATION, 2, 2},
    {"flip_in_image_key", StandardCapsule, Flip(72 + 100), EFI_SECURITY_VIOLATION, 1, 1},
    {"flip_in_image_signature", StandardCapsule, Flip(328 + 5), EFI_SECURITY_VIOLATION, 1, 1},
    {"flip_in_root_signature", StandardCapsule, Flip(856 + 200), EFI_SECURITY_VIOLATION, 1, 1},
    {"flip_in_unsigned_area", StandardCapsule, Flip(kImage + 1500), EFI_SUCCESS, 2, 2},
    {"flip_in_image_past_areas", StandardCapsule, Flip(kImage + 4000), EFI_SUCCESS, 2, 2},
    {"flip_past_ending_entry", StandardCapsule, Flip(1112 + 24 * 5), EFI_SUCCESS, 2, 2},
    // Header offsets are unsigned, but a coordinated move of table and image
    // (both offsets and the size) hashes the same bytes: the tag stays bound
    // to signed bytes, so it verifies.
    {"table_and_image_moved_together", StandardCapsule, MoveTableAndImage(8), EFI_SUCCESS, 2, 2},
    // Errors of the crypto service pass through unchanged.
    {"hash_of_certificate_fails", StandardCapsule, nullptr, EFI_DEVICE_ERROR, 1, 0,
     [](auto& c) { c.fail_hash_at = 1; }},
    {"hash_of_image_fails", StandardCapsule, nullptr, EFI_OUT_OF_RESOURCES, 2, 1,
     [](auto& c) { c.fail_hash_at = 2; c.hash_failure = EFI_OUT_OF_RESOURCES; }},
    {"root_signature_check_fails", StandardCapsule, nullptr, EFI_ACCESS_DENIED, 1, 1,
     [](auto& c) { c.fail_verify_at = 1; }},
    {"image_signature_check_fails", StandardCapsule, nullptr, EFI_INVALID_PARAMETER, 2, 2,
     [](auto& c) { c.fail_verify_at = 2; c.verify_result = EFI_INVALID_PARAMETER; }},
    {"image_signature_warning_returned", StandardCapsule, nullptr, kWarning, 2, 2,
     [](auto& c) { c.fail_verify_at = 2; c.verify_result = kWarning; }},
};

class VerifyCapsuleTable : public testing::TestWithParam<Case> {};

TEST_P(VerifyCapsuleTable, Verdict) {
  const Case& c = GetParam();
  iwtest::HostEnvironment& env = iwtest::Env();
  std::vector<uint8_t> capsule = c.build().Sign();
  if (c.damage) c.damage(capsule);
  env.counting.Reset();
  if (c.crypto) c.crypto(env.counting);
  CapsuleVerifyProtocol& protocol = imagewarden::InstalledProtocol();
  const UINT64 saved = protocol.MaxImageSize;
  if (c.max_size_delta) protocol.MaxImageSize = capsule.size() + *c.max_size_delta;
  iwtest::ExactBuffer buffer(capsule);
  EFI_STATUS status = protocol.VerifyCapsule(buffer.data());
  protocol.MaxImageSize = saved;
  EXPECT_EQ(sim::StatusNameWide(status), sim::StatusNameWide(c.expected));
  if (c.hash_calls >= 0) {
    EXPECT_EQ(env.counting.hash_calls, c.hash_calls) << "HashData calls";
  }
  if (c.verify_calls >= 0) {
    EXPECT_EQ(env.counting.verify_calls, c.verify_calls) << "VerifySignature calls";
  }
}

INSTANTIATE_TEST_SUITE_P(Capsules, VerifyCapsuleTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The image hash covers the signed areas in table order, then the table
// through its ending entry. Every range, key and signature handed to the
// crypto service lies in the driver's SMRAM copy, none in the caller's buffer.
TEST(VerifyCapsuleRanges, SignedAreasThenTableAllInTheCopy) {
  iwtest::HostEnvironment& env = iwtest::Env();
  std::vector<uint8_t> capsule = StandardCapsule().Sign();
  iwtest::ExactBuffer buffer(capsule);
  env.counting.Reset();
  ASSERT_EQ(imagewarden::VerifyCapsule(buffer.data()), EFI_SUCCESS);
  const uint8_t* copy = imagewarden::Service().CapsuleCopy;
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(env.counting.hashed.size(), 2u);
  ASSERT_EQ(env.counting.hashed[0].size(), 1u);
  EXPECT_EQ(env.counting.hashed[0][0].first, copy + 32);
  EXPECT_EQ(env.counting.hashed[0][0].second, 552u);
  const auto& image = env.counting.hashed[1];
  ASSERT_EQ(image.size(), 3u);
  EXPECT_EQ(image[0].first, copy + kImage + 0);
  EXPECT_EQ(image[0].second, 1024u);
  EXPECT_EQ(image[1].first, copy + kImage + 2048);
  EXPECT_EQ(image[1].second, 1024u);
  EXPECT_EQ(image[2].first, copy + 1112);
  EXPECT_EQ(image[2].second, 96u);  // three live entries and the ending one
  ASSERT_EQ(env.counting.verified.size(), 2u);
  using KeyAndSignature = std::pair<const void*, const void*>;
  EXPECT_EQ(env.counting.verified[0], KeyAndSignature(copy + 600, copy + 856));
  EXPECT_EQ(env.counting.verified[1], KeyAndSignature(copy + 72, copy + 328));
}

// A writer that changes the caller's buffer while the driver works (another
// processor, a DMA-capable device) gets the verdict for the bytes copied. Each
// row prepares the caller's buffer, then writes it from inside the crypto
// service, between the copy and the hash, or from inside the SMRAM allocation,
// after the first header check and before the copy: there the copy's own
// header and size checks refuse it, before any crypto call.
constexpr int kAtAllocation = 0;
struct RaceCase {
  const char* name;
  std::function<CapsuleBuilder()> build;
  std::function<void(uint8_t*)> before_call;  // the caller's buffer as handed over
  int at_hash;                                // HashData call (1-based) that writes, or kAtAllocation
  std::function<void(uint8_t*)> write;        // what the racing writer puts there
  EFI_STATUS expected;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

void PutTag(uint8_t* capsule, size_t record, const char* tag) { std::memcpy(capsule + record + 7, tag, 5); }

const RaceCase kRaces[] = {
    // Signed for another platform; the caller shows this platform's tag for
    // the search and the signed one for the hash.
    {"other_platform_tag_restored_before_image_hash",
     [] { return CapsuleBuilder().Entry(0, 0, 1024, S).Entry(1, 0, 0, 0).Fid(16, "OTHER"); },
     [](uint8_t* b) { PutTag(b, kImage + 16, kPlatformTag); }, 2,
     [](uint8_t* b) { PutTag(b, kImage + 16, "OTHER"); }, EFI_SECURITY_VIOLATION},
    {"other_platform_tag_restored_before_certificate_hash",
     [] { return CapsuleBuilder().Entry(0, 0, 1024, S).Entry(1, 0, 0, 0).Fid(16, "OTHER"); },
     [](uint8_t* b) { PutTag(b, kImage + 16, kPlatformTag); }, 1,
     [](uint8_t* b) { PutTag(b, kImage + 16, "OTHER"); }, EFI_SECURITY_VIOLATION},
    // A good capsule stays good when the caller's bytes are spoiled later.
    {"signed_area_spoiled_after_copy", StandardCapsule, nullptr, 2,
     [](uint8_t* b) { b[kImage + 700] ^= 0xFF; }, EFI_SUCCESS},
    {"table_spoiled_after_copy", StandardCapsule, nullptr, 2,
     [](uint8_t* b) { b[1112 + 2 * 24 + 20] ^= 0x02; }, EFI_SUCCESS},  // unsigns area 2
    {"image_key_and_signature_spoiled_after_copy", StandardCapsule, nullptr, 1,
     [](uint8_t* b) { b[72] ^= 1; b[328] ^= 1; b[856] ^= 1; }, EFI_SUCCESS},
    {"header_offsets_spoiled_after_copy", StandardCapsule, nullptr, 1,
     [](uint8_t* b) { b[28] ^= 0x10; b[30] ^= 0x08; b[24] ^= 0x01; }, EFI_SUCCESS},
    // Between the first header check and the copy: none of these bytes is
    // signed (the GUID and size lie before the certificate), or only the
    // certificate hash would notice (its type).
    {"capsule_guid_changed_before_copy", StandardCapsule, nullptr, kAtAllocation,
     [](uint8_t* b) { b[3] ^= 0x01; }, EFI_SECURITY_VIOLATION},
    {"certificate_type_changed_before_copy", StandardCapsule, nullptr, kAtAllocation,
     [](uint8_t* b) { b[38] = 0x02; b[39] = 0x00; }, EFI_SECURITY_VIOLATION},
    {"size_changed_before_copy", StandardCapsule, nullptr, kAtAllocation,
     [](uint8_t* b) { b[24] ^= 0x04; }, EFI_SECURITY_VIOLATION},
};

// The SMRAM pool with a writer in front: the model's allocation, after
// `g_on_allocate` has run.
std::function<void()> g_on_allocate;
EFI_STATUS(EFIAPI* g_allocate)(EFI_MEMORY_TYPE, UINTN, VOID**) = nullptr;
EFI_STATUS EFIAPI AllocateAfterWriter(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (g_on_allocate) g_on_allocate();
  return g_allocate(type, size, buffer);
}

class CallerBufferRace : public testing::TestWithParam<RaceCase> {};

TEST_P(CallerBufferRace, VerdictIsForTheBytesCopied) {
  const RaceCase& c = GetParam();
  iwtest::HostEnvironment& env = iwtest::Env();
  std::vector<uint8_t> capsule = c.build().Sign();
  iwtest::ExactBuffer buffer(capsule);
  uint8_t* caller = buffer.data();
  if (c.before_call) c.before_call(caller);
  env.counting.Reset();
  bool wrote = false;
  env.counting.before_hash = [&](int call) {
    if (call == c.at_hash) c.write(caller), wrote = true;
  };
  EFI_SMM_SYSTEM_TABLE* smst = env.dxe.Smst();
  imagewarden::ServiceState& service = imagewarden::Service();
  if (c.at_hash == kAtAllocation) {
    // As before the first call: no copy buffer yet, so this call allocates.
    if (service.CapsuleCopy) {
      ASSERT_EQ(smst->SmmFreePool(service.CapsuleCopy), EFI_SUCCESS);
    }
    service.CapsuleCopy = nullptr;
    service.CapsuleCopyLength = 0;
    g_allocate = smst->SmmAllocatePool;
    g_on_allocate = [&] { c.write(caller), wrote = true; };
    smst->SmmAllocatePool = AllocateAfterWriter;
  }
  EFI_STATUS status = imagewarden::InstalledProtocol().VerifyCapsule(caller);
  if (c.at_hash == kAtAllocation) {
    smst->SmmAllocatePool = g_allocate;
    g_on_allocate = nullptr;
    EXPECT_EQ(env.counting.hash_calls, 0) << "refused on the copy's header, before the crypto service";
  }
  EXPECT_TRUE(wrote) << "the writer never ran";
  EXPECT_EQ(sim::StatusNameWide(status), sim::StatusNameWide(c.expected));
  env.counting.Reset();
}

INSTANTIATE_TEST_SUITE_P(Races, CallerBufferRace, testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's bytes end right before a page that cannot be read, so any
// read past them faults.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::vector<uint8_t>& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    room_ = (bytes.size() + page - 1) / page * page + page;
    void* map = mmap(nullptr, room_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(map);
    if (mprotect(base_ + room_ - page, page, PROT_NONE) != 0) return;
    data_ = base_ + room_ - page - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, room_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t room_ = 0;
};

void PutSize(std::vector<uint8_t>& b, uint32_t size) {
  for (int i = 0; i < 4; ++i) b.at(24 + i) = static_cast<uint8_t>(size >> (8 * i));
}

// A buffer that is no capsule, or whose size the driver refuses, is decided
// on its first bytes: the claimed size is never copied from. Each row hands
// over the first `held` bytes of a signed capsule, changed, with the guard
// page right behind them (or no buffer at all).
TEST(VerifyCapsuleGuardPage, RefusedBeforeAnyReadPastTheHeader) {
  struct GuardCase {
    const char* name;
    size_t held;
    std::function<void(std::vector<uint8_t>&)> change;
    EFI_STATUS expected;
    bool null_buffer = false;
  };
  const uint32_t limit = static_cast<uint32_t>(imagewarden::kInstalledMaxImageSize);
  const GuardCase cases[] = {
      {"wrong_guid_claiming_4MiB", 1112, [](auto& b) { b[3] ^= 1; PutSize(b, 0x400000); }, EFI_SECURITY_VIOLATION},
      {"wrong_guid_decided_on_16_bytes", 16, [](auto& b) { b[15] ^= 0x80; }, EFI_SECURITY_VIOLATION},
      {"wrong_certificate_type_claiming_4MiB", 1112, [](auto& b) { Put16(38, 0x0002)(b); PutSize(b, 0x400000); },
       EFI_SECURITY_VIOLATION},
      {"right_header_size_one_over_limit", 1112, [=](auto& b) { PutSize(b, limit + 1); }, EFI_SECURITY_VIOLATION},
      {"right_header_size_all_ones", 1112, [](auto& b) { PutSize(b, 0xFFFFFFFF); }, EFI_SECURITY_VIOLATION},
      {"right_header_size_below_1112", 1112, [](auto& b) { PutSize(b, 1111); }, EFI_SECURITY_VIOLATION},
      // A capsule smaller than its own header is refused on the size alone,
      // though the caller holds only the 40 bytes read up to the size.
      {"right_header_size_1111_holding_40", 40, [](auto& b) { PutSize(b, 1111); }, EFI_SECURITY_VIOLATION},
      {"no_buffer", 0, nullptr, EFI_SECURITY_VIOLATION, true},
      // The size says 1112: exactly the bytes held are copied; the table at 1112 lies outside.
      {"right_header_size_1112", 1112, [](auto& b) { PutSize(b, 1112); }, EFI_SECURITY_VIOLATION},
      {"whole_capsule", 0, nullptr, EFI_SUCCESS},
  };
  iwtest::HostEnvironment& env = iwtest::Env();
  const std::vector<uint8_t> capsule = StandardCapsule().Sign();
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(capsule.begin(), capsule.begin() + (c.held ? c.held : capsule.size()));
    if (c.change) c.change(bytes);
    GuardedBuffer buffer(bytes);
    ASSERT_NE(buffer.data(), nullptr);
    env.counting.Reset();
    EXPECT_EQ(sim::StatusNameWide(imagewarden::InstalledProtocol().VerifyCapsule(c.null_buffer ? nullptr : buffer.data())),
              sim::StatusNameWide(c.expected));
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(env.counting.hash_calls, 0);
    }
  }
}

// A caller that hands no buffer is refused before any read, the crypto
// service untouched: SMM never follows a null pointer from outside.
TEST(VerifyCapsuleGuardPage, NoBufferIsRefusedBeforeAnyRead) {
  iwtest::HostEnvironment& env = iwtest::Env();
  env.counting.Reset();
  EXPECT_EQ(sim::StatusNameWide(imagewarden::InstalledProtocol().VerifyCapsule(nullptr)), "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(env.counting.hash_calls, 0);
}

// The copy buffer: one block of the installed MaxImageSize from SMRAM pool,
// taken by the first capsule that gets past the header checks and reused by
// every later call, grown when the limit is raised; an allocation failure is
// the pool's status, before any crypto call, and never a fallback to the
// caller's memory.
TEST(CapsuleCopyBuffer, FromSmramPoolGrowsWithTheLimitAndFailsClearly) {
  iwtest::HostEnvironment& env = iwtest::Env();
  imagewarden::ServiceState& service = imagewarden::Service();
  CapsuleVerifyProtocol& protocol = imagewarden::InstalledProtocol();
  std::vector<uint8_t> small = StandardCapsule().Sign();
  iwtest::ExactBuffer small_buffer(small);
  ASSERT_EQ(protocol.VerifyCapsule(small_buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(service.CapsuleCopyLength, imagewarden::kInstalledMaxImageSize)
      << "one block of the installed limit, whatever the first capsule's size";
  const size_t allocations = env.dxe.SmramAllocations();
  ASSERT_EQ(protocol.VerifyCapsule(small_buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(env.dxe.SmramAllocations(), allocations) << "a call within the limit allocates nothing";

  const UINT64 saved = protocol.MaxImageSize;
  const size_t length = service.CapsuleCopyLength;
  CapsuleBuilder big_builder(length - 1112 - 24 * 8 + 4096);
  big_builder.Entry(0, 0, 1024, S).Entry(1, 0, 0, 0).Fid(16, kPlatformTag);
  std::vector<uint8_t> big = big_builder.Sign();
  ASSERT_GT(big.size(), length);
  protocol.MaxImageSize = big.size();
  iwtest::ExactBuffer big_buffer(big);

  env.dxe.FailSmramAllocations(true);
  env.counting.Reset();
  EXPECT_EQ(sim::StatusNameWide(protocol.VerifyCapsule(big_buffer.data())), "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(env.counting.hash_calls, 0);
  EXPECT_EQ(service.CapsuleCopyLength, length) << "the old block stays";
  EXPECT_EQ(protocol.VerifyCapsule(small_buffer.data()), EFI_SUCCESS);

  env.dxe.FailSmramAllocations(false);
  EXPECT_EQ(sim::StatusNameWide(protocol.VerifyCapsule(big_buffer.data())), "EFI_SUCCESS");
  EXPECT_EQ(service.CapsuleCopyLength, big.size());
  EXPECT_EQ(env.dxe.OutstandingSmramPool(), 1u) << "the smaller block was given back";
  protocol.MaxImageSize = saved;
}

TEST(VerifyCapsuleRanges, NoSignedAreaInTableElsewhereHashesOnlyTheTable) {
  // The table at LayoutOffset has no signed entry: the tag search finds
  // nothing there, so verification stops before the crypto service.
  iwtest::HostEnvironment& env = iwtest::Env();
  CapsuleBuilder b(4096, 8);
  b.SetLayoutOffset(1112 + 96).Entry(1112, 0, 0, 1024, S).Entry(1112, 1, 0, 0, 0);
  b.Entry(1112 + 96, 0, 0, 1024, 0).Entry(1112 + 96, 1, 0, 0, 0).Fid(16, kPlatformTag);
  std::vector<uint8_t> capsule = b.Sign();
  imagewarden::ImageRanges ranges;
  imagewarden::CapsuleHeader header{static_cast<UINT32>(capsule.size()), static_cast<UINT16>(b.image_offset()),
                                    1112 + 96};
  ASSERT_TRUE(imagewarden::CollectImageRanges(capsule.data(), header, &ranges));
  EXPECT_EQ(ranges.Count, 1u);
  EXPECT_EQ(ranges.Length[0], 48u);
  env.counting.Reset();
  iwtest::ExactBuffer buffer(capsule);
  EXPECT_EQ(imagewarden::VerifyCapsule(buffer.data()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(env.counting.hash_calls, 0);
}

TEST(VerificationService, InstalledRecordAndRootKey) {
  iwtest::HostEnvironment& env = iwtest::Env();
  auto* installed = static_cast<CapsuleVerifyProtocol*>(env.dxe.Find(CAPSULE_VERIFY_PROTOCOL_GUID));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed, &imagewarden::InstalledProtocol());  // the record itself, not a copy
  EXPECT_EQ(installed->MaxImageSize, 0x400800u);
  EXPECT_EQ(std::memcmp(imagewarden::Service().RootKey, iwtest::TestKeys().root_modulus.data(), 256), 0);
}

TEST(FindFidRecord, OnlyWordPositionsInsideTheArea) {
  uint8_t area[16] = {};
  std::memcpy(area + 12, "$FID", 4);
  EXPECT_EQ(imagewarden::FindFidRecord(area, 16), area + 12);
  EXPECT_EQ(imagewarden::FindFidRecord(area, 15), nullptr);  // last word not wholly inside
  EXPECT_EQ(imagewarden::FindFidRecord(area, 3), nullptr);
  EXPECT_EQ(imagewarden::FindFidRecord(area + 2, 14), nullptr);  // record 10 bytes in: not a word position
}

// Word and byte passes agree with a byte-by-byte reference at every
// alignment, length and position of the first difference.
TEST(CompareBytes, MatchesByteReference) {
  alignas(16) uint8_t a[64 + 16];
  alignas(16) uint8_t b[64 + 16];
  for (size_t i = 0; i < sizeof a; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 13 + 5);
  auto reference = [](const uint8_t* x, const uint8_t* y, size_t n) -> int64_t {
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return static_cast<int64_t>(static_cast<int8_t>(x[i])) - static_cast<int8_t>(y[i]);
    }
    return 0;
  };
  for (size_t oa = 0; oa < 8; ++oa) {
    for (size_t ob = 0; ob < 8; ob += 3) {
      for (size_t len = 0; len <= 40; ++len) {
        for (int diff = -1; diff < static_cast<int>(len); diff += (len > 10 ? 7 : 1)) {
          std::memcpy(b + ob, a + oa, len);
          if (diff >= 0) b[ob + diff] ^= 0x90;  // crosses the sign bit
          ASSERT_EQ(imagewarden::CompareBytes(a + oa, b + ob, len), reference(a + oa, b + ob, len))
              << "oa=" << oa << " ob=" << ob << " len=" << len << " diff=" << diff;
        }
      }
    }
  }
}

}  // namespace
