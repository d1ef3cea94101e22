// Creating PegDataHob and what of the previous boot's SaPegData survives.
#include <gtest/gtest.h>

#include <cstring>

#include "linkforge/peg/peg_data_record.h"
#include "sim/boot/testing.h"

namespace linkforge {
namespace {

// A saved record with every byte distinct.
std::vector<uint8_t> Saved(uint8_t search, uint8_t waitDone = 1, uint8_t downMask = 0xF6) {
  std::vector<uint8_t> v(24);
  // Bytes 0 to 19 run from 0x11 to 0x24, so a shifted or partial copy shows up. The last four are
  // then replaced by the preset search setting, the wait-done flag, the link-down mask and a byte
  // that is only carried along.
  for (int i = 0; i < 24; ++i) v[i] = (uint8_t)(0x11 + i);
  v[20] = search;
  v[21] = waitDone;
  v[22] = downMask;
  v[23] = 0x5A;
  return v;
}

// Holds a copy of the HOB bytes, because the HOB belongs to the fixture, which is gone once Load
// returns.
struct Loaded {
  bool hob = false;
  std::vector<uint8_t> bytes;  // all 52
};

Loaded Load(std::vector<std::string> sets, const std::vector<uint8_t>* variable) {
  sim::VariableStore store;
  // A null variable leaves the store empty, which is the case of a boot with nothing saved.
  if (variable) store.Set(kSaPegDataVariableName, kSaPegDataVariableGuid, *variable);
  sim::testing::PlatformFixture f(sets, &store);
  PegDataHob* hob = LoadPegDataRecord(f.services(), f.policy());
  Loaded out;
  out.hob = hob != nullptr;
  if (hob) {
    // The returned pointer must be the HOB in the list itself, so that later changes through it
    // reach whoever looks the HOB up.
    EXPECT_EQ((const void*)f.pei().FindGuidHob(kPegDataHobGuid), (const void*)hob);
    out.bytes.assign((uint8_t*)hob, (uint8_t*)hob + sizeof *hob);
  }
  return out;
}

std::vector<uint8_t> Slice(const Loaded& l, size_t from, size_t to) {
  return std::vector<uint8_t>(l.bytes.begin() + from, l.bytes.begin() + to);
}

// The rule is not plain equality: saved 0 is kept under policy 1 but dropped under policy 2.
TEST(PegDataRecord, SavedPartsUsedOrDroppedByPresetSearchSetting) {
  struct Case {
    const char* name;
    uint8_t saved, policy;
    bool kept;
  } cases[] = {
      {"saved 1, policy 0: dropped", 1, 0, false},
      {"saved 0, policy 1: kept", 0, 1, true},
      {"saved 2, policy 2: kept", 2, 2, true},
      {"saved 1, policy 1: kept", 1, 1, true},
      {"saved 0, policy 2: dropped", 0, 2, false},
  };
  for (const auto& c : cases) {
    auto saved = Saved(c.saved);
    Loaded l = Load({"policy.PegPresetSearch=" + std::to_string(c.policy)}, &saved);
    ASSERT_TRUE(l.hob) << c.name;
    // The saved record starts at HOB byte 24, so its first 20 bytes land in 24 to 43 and its byte
    // 20 in 44.
    std::vector<uint8_t> ids = Slice(l, 24, 44);
    if (c.kept) {
      EXPECT_EQ(ids, std::vector<uint8_t>(saved.begin(), saved.begin() + 20)) << c.name;
    } else {
      EXPECT_EQ(ids, std::vector<uint8_t>(20, 0)) << c.name;
    }
    // The record carries the current policy setting here, not the saved one, so the next boot
    // compares against what this boot used.
    EXPECT_EQ(l.bytes[44], c.policy) << c.name;
    // Link state and the carried byte survive either way.
    EXPECT_EQ(l.bytes[45], 1) << c.name;
    EXPECT_EQ(l.bytes[46], 0xF6) << c.name;
    EXPECT_EQ(l.bytes[47], 0x5A) << c.name;
    EXPECT_EQ(l.bytes[49], 1) << c.name;
  }
}

TEST(PegDataRecord, HeaderGuidAndUnwrittenTail) {
  auto saved = Saved(1);
  Loaded l = Load({}, &saved);
  ASSERT_TRUE(l.hob);
  // The HOB header is little-endian: type in bytes 0 and 1, length in bytes 2 and 3, then four
  // reserved bytes before the GUID at 8.
  EXPECT_EQ(l.bytes[0] | l.bytes[1] << 8, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(l.bytes[2] | l.bytes[3] << 8, 52);
  EXPECT_EQ(std::memcmp(l.bytes.data() + 8, &kPegDataHobGuid, 16), 0);
  EXPECT_EQ(Slice(l, 50, 52), (std::vector<uint8_t>{0, 0}));
}

TEST(PegDataRecord, RevisionGatesTheRecordAndTheSmiByte) {
  auto saved = Saved(1);
  EXPECT_FALSE(Load({"policy.Revision=20"}, &saved).hob);
  Loaded r21 = Load({"policy.Revision=21", "policy.S3ResumeSmiValue=0xA5"}, &saved);
  ASSERT_TRUE(r21.hob);
  EXPECT_EQ(r21.bytes[48], 0);
  Loaded r22 = Load({"policy.Revision=22", "policy.S3ResumeSmiValue=0xA5"}, &saved);
  ASSERT_TRUE(r22.hob);
  EXPECT_EQ(r22.bytes[48], 0) << "the S3 SMI value is carried from revision 23";
  Loaded r23 = Load({"policy.Revision=23", "policy.S3ResumeSmiValue=0xA5"}, &saved);
  ASSERT_TRUE(r23.hob);
  EXPECT_EQ(r23.bytes[48], 0xA5);
}

TEST(PegDataRecord, NotUsingSavedLinkStateClearsLinkWaitDone) {
  auto saved = Saved(1);
  Loaded l = Load({"policy.PegUseSavedLinkState=0"}, &saved);
  ASSERT_TRUE(l.hob);
  // The saved flag was 1, so 0 here can only come from the policy setting.
  EXPECT_EQ(l.bytes[45], 0);
  EXPECT_EQ(l.bytes[46], 0xF6);  // the link wait clears it later, not the load
}

// Any variable length: up to 24 bytes is taken with a zero tail, longer
// counts as absent. Nothing is read or written outside the 24-byte buffer.
TEST(PegDataRecord, VariableOfAnyLength) {
  // Setting 1 keeps the saved bytes both when byte 20 is 0, as with short variables, and when it
  // is 0x77, so the length alone decides what is expected.
  for (size_t len = 0; len <= 40; ++len) {
    std::vector<uint8_t> v(len, 0x77);
    Loaded l = Load({"policy.PegPresetSearch=1"}, &v);
    ASSERT_TRUE(l.hob) << len;
    bool taken = len <= 24;
    EXPECT_EQ(l.bytes[49], taken ? 1 : 0) << len;
    for (size_t i = 24; i < 48; ++i) {
      // For length 10, bytes 24 to 33 are 0x77 and the rest are 0, except byte 44, which holds the
      // policy's 1. For length 25 only byte 44 is nonzero. Starting i at 24 keeps the unsigned i -
      // 24 from wrapping.
      uint8_t expect = i == 44 ? 1 : (taken && i - 24 < len) ? 0x77 : 0;
      if (i == 45 && taken && len > 21) expect = 0x77;  // carried as loaded
      EXPECT_EQ(l.bytes[i], expect) << "len " << len << " byte " << i;
    }
  }
}

// In the first two rows a valid variable is stored but cannot be loaded. The result must match
// having none at all: a record is still created, holding only the policy setting, and byte 49
// stays 0.
TEST(PegDataRecord, MissingInputsLeaveAnEmptyRecord) {
  auto saved = Saved(1);
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    bool variable;
  } cases[] = {
      {"no variable PPI", {"boot.variable_ppi=false"}, true},
      {"pool fails", {"boot.pool_fails=true"}, true},
      {"no variable", {}, false},
  };
  for (const auto& c : cases) {
    auto sets = c.sets;
    sets.push_back("policy.PegPresetSearch=2");
    Loaded l = Load(sets, c.variable ? &saved : nullptr);
    ASSERT_TRUE(l.hob) << c.name;
    std::vector<uint8_t> expect(24, 0);
    expect[20] = 2;
    EXPECT_EQ(Slice(l, 24, 48), expect) << c.name;
    EXPECT_EQ(l.bytes[49], 0) << c.name;
  }
}

TEST(PegDataRecord, CreateHobFailingGivesNoRecord) {
  auto saved = Saved(1);
  // Only the HOB creation fails here; the saved variable is present, and the null result shows
  // that it is no substitute for the HOB.
  EXPECT_FALSE(Load({"boot.create_hob_fails=true"}, &saved).hob);
}

}  // namespace
}  // namespace linkforge
