// The two notify callbacks: MCH settings per generation, and the S3 SMI.
#include <gtest/gtest.h>

#include "linkforge/core/phases.h"
#include "linkforge/peg/peg_data_record.h"
#include "sim/board/testing.h"

namespace linkforge {
namespace {

using sim::TraceEvent;

// Places the MCH window as the first phase does.
void PlaceWindows(sim::testing::PlatformFixture& f) { EarlyHostBridgeSetup(f.policy()); }

// The generation is picked from device ID bits 7:4: 0x7E00 has 0 there and gets 0x20, 0x7E50 has 5
// and 0x0160 has 6, and both get 0x30. The flag counts only for the 0x7E50 rows, which is why
// 0x0160 with flag 1 still keeps bit 25.
TEST(MemoryDiscoveredCallback, SettingsPerGenerationAndFlag) {
  struct Case {
    const char* name;
    uint16_t device_id;
    int flag;            // -1: no policy installed
    uint32_t f10_after;  // low byte
    bool bit31, bit25;
  } cases[] = {
      {"older generation: 0x20, bit 31 set, bit 25 kept", 0x7E00, 0, 0x20, true, true},
      {"newer, flag 0: bits 31 and 25", 0x7E50, 0, 0x30, true, true},
      {"newer, flag 1: bit 31, bit 25 cleared", 0x7E50, 1, 0x30, true, false},
      {"other non-zero bits 7:4: 0x30, older rule", 0x0160, 1, 0x30, true, true},
      {"newer without a policy: bit 25 kept", 0x7E50, -1, 0x30, true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sets = {"cpu.device_id=" + std::to_string(c.device_id)};
    // A negative flag removes the whole policy instead of setting a value, so the callback has to
    // succeed with no flag to read.
    if (c.flag >= 0) sets.push_back("policy.MemoryDiscoveredFlag=" + std::to_string(c.flag));
    else sets.push_back("boot.agent_policy=false");
    sim::testing::PlatformFixture f(sets);
    PlaceWindows(f);
    // Non-zero upper bytes show that only the low byte is replaced: 0xABCDEF11 becomes 0xABCDEF30
    // on a 0x30 row.
    f.machine().mch().Poke(0x5F10, 0xABCDEF11);
    f.machine().mch().Poke(0x5D14, 0x02000000);  // bit 25 already set
    f.machine().mch().Poke(0x5DA8, 0x80, 1);
    EXPECT_EQ(MemoryDiscoveredCallback(nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(f.machine().mch().Peek(0x5F10), 0xABCDEF00u | c.f10_after) << c.name;
    uint32_t d14 = f.machine().mch().Peek(0x5D14);
    EXPECT_EQ((d14 >> 31) & 1, c.bit31) << c.name;
    EXPECT_EQ((d14 >> 25) & 1, c.bit25) << c.name;
    EXPECT_EQ(f.machine().mch().Peek(0x5F00) & 0x601, 0x601u) << c.name;
    // The byte was seeded with 0x80, so 0x81 proves that bit 0 was added and bit 7 survived.
    EXPECT_EQ(f.machine().mch().Peek(0x5DA8, 1), 0x81u) << c.name;
  }
}

// A PEG data HOB in the core's list, as the PEG phase leaves it.
void AddPegDataHob(sim::testing::PlatformFixture& f, uint8_t smi) {
  void* hob = nullptr;
  // A failed ASSERT here returns from this helper only; the calling test carries on without the
  // HOB.
  ASSERT_EQ((*f.services())->CreateHob(f.services(), EFI_HOB_TYPE_GUID_EXTENSION, sizeof(PegDataHob), &hob),
            EFI_SUCCESS);
  auto* h = static_cast<PegDataHob*>(hob);
  // CreateHob is given a type and a length but no GUID, so the name must be filled in here for a
  // search by GUID to match.
  h->Header.Name = kPegDataHobGuid;
  h->S3ResumeSmiValue = smi;
}

// Keeps port accesses alone, in trace order, so memory-mapped and configuration traffic cannot
// disturb the comparisons below.
std::vector<std::string> IoEvents(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& e : m.trace.events()) {
    if (e.kind == TraceEvent::Kind::In || e.kind == TraceEvent::Kind::Out) out.push_back(sim::Trace::Format(e));
  }
  return out;
}

TEST(EndOfPeiCallback, RaisesTheSoftwareSmiOnS3Resume) {
  // Boot mode 17 (0x11) is S3 resume. Register value 0x0401 gives base 0x400 once bit 0 is
  // dropped, and the preset 0x100 at port 0x430 must survive the OR with 0x21, giving 0x121.
  sim::testing::PlatformFixture f({"boot.mode=17", "registers.\"00:1f.0+0x40\"=0x0401",
                                   "registers.\"io+0x430\"=0x00000100"});
  AddPegDataHob(f, 0xA5);
  EXPECT_EQ(EndOfPeiCallback(nullptr, nullptr, nullptr), EFI_SUCCESS);
  // PM base 0x400: read-modify-write of 0x430 with bits 0 and 5, then the SMI.
  EXPECT_EQ(IoEvents(f.machine()), (std::vector<std::string>{"in32 0430 00000100", "out32 0430 00000121",
                                                             "out8 00b2 a5  # software SMI"}));
  EXPECT_EQ(f.machine().software_smis(), std::vector<uint8_t>{0xA5});
}

TEST(EndOfPeiCallback, TouchesNoIoWithoutReasonToRaiseTheSmi) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    int smi;  // -1: no HOB
    bool expect_smi;
  } cases[] = {
      {"normal boot", {"boot.mode=0"}, 0xA5, false},
      {"S3, value 0", {"boot.mode=17"}, 0x00, false},
      {"S3, no HOB", {"boot.mode=17"}, -1, false},
      {"GetBootMode fails: treated as resume", {"boot.get_boot_mode_fails=true"}, 0x42, true},
      {"GetBootMode fails, no HOB", {"boot.get_boot_mode_fails=true"}, -1, false},
  };
  for (const auto& c : cases) {
    sim::testing::PlatformFixture f(c.sets);
    // Value 0 still creates a HOB, while -1 creates none; both must suppress the SMI.
    if (c.smi >= 0) AddPegDataHob(f, (uint8_t)c.smi);
    EXPECT_EQ(EndOfPeiCallback(nullptr, nullptr, nullptr), EFI_SUCCESS) << c.name;
    // Even a port read counts here, so the quiet rows also prove that the read at PM base + 0x30
    // is skipped.
    EXPECT_EQ(!IoEvents(f.machine()).empty(), c.expect_smi) << c.name;
    EXPECT_EQ(f.machine().software_smis().size(), c.expect_smi ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace linkforge
