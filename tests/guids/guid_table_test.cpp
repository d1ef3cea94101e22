// Every GUID the two modules use, as their documentation prints it, checked
// against each definition: the modules' constants and what the platform
// model installs, looks up or stores under it. Module and model share their
// headers, so only literal text catches a wrong byte there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tests/guids/sides.h"

namespace {

// "150CE416-EE63-46B6-8BA3-7322BBE04637": three fields stored
// little-endian, then eight bytes in order.
bool Parse(const std::string& text, guids::Bytes* out) {
  // sscanf's %x writes a whole unsigned, so even the one-byte groups are read into unsigned and
  // narrowed to uint8_t further down.
  unsigned d1, d2, d3, b[8];
  char tail;
  // The length test alone would let a short field through with a spare character at the end, so
  // the final %c catches that. "0001020-0405-0607-0809-0A0B0C0D0E0FF" has 36 characters, but tail
  // takes the last F and the count becomes 12, not 11. A refused text leaves *out untouched,
  // because nothing is stored before this check passes.
  if (text.size() != 36 || std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                                       &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11) {
    return false;
  }
  // Shifting, rather than copying the integer, gives the same byte order on any host: d1 =
  // 0x150CE416 is stored as 16 E4 0C 15.
  for (int i = 0; i < 4; ++i) (*out)[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) (*out)[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) (*out)[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  // The last two groups have no byte swap: 8BA3-7322BBE04637 is stored as 8B A3 73 22 BB E0 46 37.
  for (int i = 0; i < 8; ++i) (*out)[8 + i] = static_cast<uint8_t>(b[i]);
  return true;
}

// Each key must equal the name of exactly one Definition across both sides, so a new GUID needs an
// entry here and one in its side's list.
const std::map<std::string, std::string> kDocumented = {
    // LinkForge
    {"AgentPolicy", "150CE416-EE63-46B6-8BA3-7322BBE04637"},
    {"HubWindowPpi", "22074E71-BCCC-4517-8757-7995EDFD8032"},
    {"HubDmiPpi", "E8C7CE14-1EED-48FD-8347-8E554110C0D9"},
    {"DmiTcVcPpi", "ED097352-9041-445A-80B6-B29D509E8845"},
    {"InitDonePpi", "09EA8911-BE0D-4230-A003-EDC693B48E11"},
    {"PegDataHob", "5F5D3502-8A4B-40CA-88A2-2305427A131A"},
    {"SaPegData", "C4975200-64F1-4FB6-9773-F6A9F89D985E"},
    {"EFI_PEI_STALL_PPI", "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56"},
    {"EFI_PEI_READ_ONLY_VARIABLE_PPI", "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA"},
    {"permanent memory installed PPI", "F894643D-C449-42D1-8EA8-85BDD8C65BDE"},
    {"end of PEI PPI", "605EA650-C65C-42E1-BA80-91A52AB618C6"},
    // ImageWarden
    {"CapsuleVerifyProtocol", "285E71B4-A07A-468B-9A92-E49198E4B8BA"},
    {"CryptoServiceProtocol", "91ABC830-16FC-4D9E-A189-5FC8BB411402"},
    {"RootKeyId", "4E0F9BD4-E338-4B26-843E-BD3AD9B2837B"},
    {"EFI_CERT_RSA2048_GUID", "3C5766E8-269C-4E34-AA14-ED776E85B3B6"},
    {"EFI_HASH_ALGORITHM_SHA256_GUID", "51AA59DE-FDF2-4EA3-BC63-875FB7842EE9"},
    {"FirmwareCapsule", "4A3CA68B-7723-48FB-803D-578CC1FEC44D"},
    {"SMM base protocol", "1390954D-DA95-4227-9328-7282C217DAA8"},
    {"SMM status code protocol", "6AFD2B77-98C1-4ACD-A6F9-8A9439DE0FB1"},
    {"SmmRuntimeTableGuid", "395C33FE-287F-413E-A055-8088C0E1D43E"},
    {"EFI_LOADED_IMAGE_PROTOCOL", "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"EFI_DEVICE_PATH_PROTOCOL", "09576E91-6D3F-11D2-8E39-00A0C969723B"},
};

TEST(Guids, EveryDefinitionIsTheDocumentedValue) {
  // Counts run across both sides, so a name defined in each of them shows up as 2.
  std::map<std::string, int> checked;
  for (auto side : {guids::LinkForgeSide, guids::ImageWardenSide}) {
    for (const guids::Definition& d : side()) {
      SCOPED_TRACE(d.name);
      auto it = kDocumented.find(d.name);
      // This has to be fatal, since the next lines dereference it.
      ASSERT_NE(it, kDocumented.end()) << "a definition with no documented value";
      guids::Bytes literal;
      ASSERT_TRUE(Parse(it->second, &literal)) << it->second;
      for (const guids::Bytes& c : d.constants) EXPECT_EQ(c, literal) << "a constant differs from " << it->second;
      // An empty function means there is no model to ask, and only the constants are compared.
      if (d.model) {
        EXPECT_TRUE(d.model(literal)) << "the model does not answer to " << it->second;
      }
      ++checked[d.name];
    }
  }
  // operator[] creates a missing name with 0, so a documented GUID that no side defines fails here
  // too.
  for (const auto& [name, text] : kDocumented) EXPECT_EQ(checked[name], 1) << name << " is checked once";
}

// The parser itself: field and byte order, and text of the wrong shape refused.
TEST(Guids, ParseReadsTheRegistryFormat) {
  guids::Bytes g;
  ASSERT_TRUE(Parse("00010203-0405-0607-0809-0A0B0C0D0E0F", &g));
  // Each input byte equals its position in the text, so the expected order shows the swaps
  // directly: 00010203 becomes 03 02 01 00, while 08 to 0F stay in place.
  EXPECT_EQ(g, (guids::Bytes{0x03, 0x02, 0x01, 0x00, 0x05, 0x04, 0x07, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                             0x0E, 0x0F}));
  // In turn: 35 characters, 37 characters, 36 with the dashes misplaced, and 35 again. Only the
  // third gets past the length check and depends on the format string to be refused.
  for (const char* bad : {"00010203-0405-0607-0809-0A0B0C0D0E0", "00010203-0405-0607-0809-0A0B0C0D0E0FF",
                          "00010203-0405-0607-08090A0B0C0D0E0F-", "0001020304050607-0809-0A0B-0C0D0E0F"}) {
    EXPECT_FALSE(Parse(bad, &g)) << bad;
  }
}

}  // namespace
