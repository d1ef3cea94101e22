// The published trace format, one row per event kind and width: each event
// made the way the module makes it (the host access layer, the machine's
// clock and records) and the exact line it prints as.
#include <gtest/gtest.h>

#include <functional>

#include "linkforge/core/access.h"
#include "sim/hw/machine.h"

namespace sim {
namespace {

// A host bridge with its MCH and DMI windows enabled, the hub window placed,
// one PEG port on bus 0, and a few registers and ports with values whose
// leading zeros the fixed widths must keep.
struct TracedMachine {
  Machine m;
  TracedMachine() {
    RegisterFile& hb = m.AddFunction(0, 0, 0);
    hb.Poke(0x48, 0xFED10001);
    hb.Poke(0x68, 0xFED18001);
    m.set_hub_base(0xFED1C000);
    m.AddFunction(0, 1, 0).Poke(0xAC, 0x8A5C1F07);
    m.mch().Poke(0x5F00, 0x00000601);
    m.hub().Poke(0x21A4, 0x00000042);
    m.IoPoke(0x61, 0x0000200B);
    m.cpu.leaf1[0] = 0x00000009;  // family 0, model 0, stepping 9
    m.cpu.leaf1[1] = 0x00010800;
    m.cpu.msrs[0x17] = 0x0010000000000000;
  }
};

TEST(TraceFormat, EveryEventKindAndWidthPrintsItsPublishedLine) {
  using namespace linkforge;
  struct Row {
    const char* what;
    std::function<void(Machine&)> act;
    std::vector<std::string> lines;
  } rows[] = {
      {"r8", [](Machine&) { MmioRead8(0xF80080AE); }, {"r8 f80080ae 5c  # 00:01.0+0x0ae"}},
      {"r16", [](Machine&) { MmioRead16(0xF80080AC); }, {"r16 f80080ac 1f07  # 00:01.0+0x0ac"}},
      {"r32", [](Machine&) { MmioRead32(0xFED15F00); }, {"r32 fed15f00 00000601  # mch+0x5f00"}},
      {"r32 hub", [](Machine&) { MmioRead32(0xFED1E1A4); }, {"r32 fed1e1a4 00000042  # hub+0x21a4"}},
      {"r32 nothing there", [](Machine&) { MmioRead32(0x000C0000); }, {"r32 000c0000 ffffffff  # unclaimed"}},
      {"r16 absent function", [](Machine&) { MmioRead16(0xF8010000); }, {"r16 f8010000 ffff  # 00:02.0+0x000"}},
      {"w8", [](Machine&) { MmioWrite8(0xF8008019, 0x01); }, {"w8 f8008019 01  # 00:01.0+0x019"}},
      {"w16", [](Machine&) { MmioWrite16(0xF8008004, 0x0006); }, {"w16 f8008004 0006  # 00:01.0+0x004"}},
      {"w32", [](Machine&) { MmioWrite32(0xFED18084, 0x0000A5F0); }, {"w32 fed18084 0000a5f0  # dmi+0x084"}},
      {"read-modify-write",
       [](Machine&) { MmioOr32(0xFED15F00, 0x10); },
       {"r32 fed15f00 00000601  # mch+0x5f00", "w32 fed15f00 00000611  # mch+0x5f00"}},
      {"in8", [](Machine&) { IoRead8(0x61); }, {"in8 0061 0b"}},
      {"in16", [](Machine&) { IoRead16(0x61); }, {"in16 0061 200b"}},
      {"in32", [](Machine&) { IoRead32(0x61); }, {"in32 0061 0000200b"}},
      {"out8", [](Machine&) { IoWrite8(0x80, 0x05); }, {"out8 0080 05  # POST code"}},
      {"out8 SMI", [](Machine&) { IoWrite8(0xB2, 0xA5); }, {"out8 00b2 a5  # software SMI"}},
      {"out16", [](Machine&) { IoWrite16(0x84, 0x00EE); }, {"out16 0084 00ee  # POST code"}},
      {"out32", [](Machine&) { IoWrite32(0xCF8, 0x80000000); }, {"out32 0cf8 80000000"}},
      {"cpuid",
       [](Machine&) {
         UINT32 a, b, c, d;
         AsmCpuid(1, &a, &b, &c, &d);
       },
       {"cpuid 00000001 00000009 00010800 00000000 00000000"}},
      {"rdmsr", [](Machine&) { AsmReadMsr64(0x17); }, {"rdmsr 00000017 0010000000000000"}},
      {"rdmsr absent", [](Machine&) { AsmReadMsr64(0xCE); }, {"rdmsr 000000ce 0000000000000000"}},
      {"stall", [](Machine& m) { m.Stall(16); }, {"stall 16"}},  // decimal
      {"stall long", [](Machine& m) { m.Stall(150000); }, {"stall 150000"}},
      {"pei", [](Machine& m) { m.RecordPei("GetBootMode 17"); }, {"pei GetBootMode 17"}},
      {"pei out of resources",
       [](Machine& m) { m.RecordPei("CreateHob 4 52 out_of_resources"); },
       {"pei CreateHob 4 52 out_of_resources"}},
      {"call", [](Machine& m) { m.RecordCall("HubGen2Setup"); }, {"call HubGen2Setup"}},
      {"halt", [](Machine&) { CpuDeadLoop(); }, {"halt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TracedMachine t;
    Machine::Scope scope(t.m);
    try {
      row.act(t.m);
    } catch (const BootAborted&) {
      // the halt ends the boot after recording itself
    }
    std::vector<std::string> lines;
    for (const auto& e : t.m.trace.events()) lines.push_back(Trace::Format(e));
    EXPECT_EQ(lines, row.lines);
    std::string text;
    for (const auto& l : row.lines) text += l + "\n";
    EXPECT_EQ(t.m.trace.Text(), text) << "one event a line";
  }
}

}  // namespace
}  // namespace sim
