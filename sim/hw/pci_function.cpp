// Standard header, BAR size masks and bridge registers of a PCI function.
#include "sim/hw/pci_function.h"

#include <memory>

namespace sim {

// Turns a list of BAR descriptions into header registers that behave as sizing software expects,
// and reads BARs and bus numbers back across the whole topology. A description yields type bits
// and address masks; the setup code stores the type bits and attaches a write handler built from
// those masks. Each description takes one or two consecutive registers, so list order decides the
// offsets.
uint32_t BarSpec::type_bits() const {
  switch (kind) {
    case Kind::Mem32: return 0x0;
    case Kind::Mem32Prefetchable: return 0x8;
    case Kind::Mem64: return 0x4;
    case Kind::Mem64Prefetchable: return 0xC;
    case Kind::Io: return 0x1;
    case Kind::None: return 0;
  }
  return 0;
}

uint32_t BarSpec::low_mask() const {
  if (kind == Kind::None) return 0;
  // An I/O BAR of 0x20 bytes gives 0xFFFFFFE0. The size must be a nonzero power of two for the
  // subtraction to yield a mask.
  if (kind == Kind::Io) return ~(uint32_t)(size - 1) & ~0x3u;
  // A BAR of 4 GiB or more has no writable address bit in its low register.
  if (size >= (1ull << 32)) return 0;
  return ~(uint32_t)(size - 1) & ~0xFu;
}

uint32_t BarSpec::high_mask() const {
  if (registers() != 2) return 0;
  if (size < (1ull << 32)) return 0xFFFFFFFFu;
  // For 8 GiB the upper half of the size is 2, so the mask is 0xFFFFFFFE: only bit 0 of the upper
  // register stays 0.
  return ~(uint32_t)((size >> 32) - 1);
}

std::string BarKindName(BarSpec::Kind kind) {
  switch (kind) {
    case BarSpec::Kind::None: return "none";
    case BarSpec::Kind::Mem32: return "mem32";
    case BarSpec::Kind::Mem32Prefetchable: return "mem32p";
    case BarSpec::Kind::Mem64: return "mem64";
    case BarSpec::Kind::Mem64Prefetchable: return "mem64p";
    case BarSpec::Kind::Io: return "io";
  }
  return "?";
}

void BarRegister::OnWrite(RegisterFile& file, uint32_t offset, uint32_t, uint32_t merged, uint32_t) {
  // All ones written to a 256 MiB Mem64Prefetchable BAR store 0xF000000C: mask 0xF0000000 plus
  // type bits 0xC.
  file.Poke(offset, (merged & writable_) | fixed_);
}

namespace {

void SetUpHeader(RegisterFile& f, uint32_t id, uint32_t class_code, uint8_t header_type, bool multi_function,
                 const std::vector<BarSpec>& bars, unsigned bar_registers) {
  f.Poke(kPciIdentity, id);
  // The class code moves up 8 bits and the revision becomes 0: 0x060400 is stored as 0x06040000.
  f.Poke(kPciClassCode, kPciClassCodeField.With(0, class_code));
  f.Poke(kPciHeaderType, (uint8_t)(header_type | (multi_function ? kPciMultiFunction : 0)));
  SetUpBars(f, bars, bar_registers);
}

}  // namespace

void SetUpBars(RegisterFile& f, const std::vector<BarSpec>& bars, unsigned bar_registers) {
  unsigned r = 0;
  for (const BarSpec& bar : bars) {
    if (r >= bar_registers) break;
    uint32_t at = kPciBar0.offset + 4 * r;
    // A None entry still uses up one register, so it can leave a gap before the next BAR.
    if (bar.kind == BarSpec::Kind::None) {
      f.Poke(at, 0);
      f.SetReadOnly(at, 0xFFFFFFFF);
    } else {
      f.Poke(at, bar.type_bits());
      f.SetBehaviour(at, std::make_shared<BarRegister>(bar.low_mask(), bar.type_bits()));
      // A 64-bit BAR in the last register gets no upper half; in a bridge that half would land on
      // the bus numbers at 0x18.
      if (bar.registers() == 2 && r + 1 < bar_registers) {
        f.Poke(at + 4, 0);
        f.SetBehaviour(at + 4, std::make_shared<BarRegister>(bar.high_mask(), 0));
      }
    }
    // This can step one past bar_registers, which the comparisons with >= and < allow for.
    r += bar.registers();
  }
  // Registers not implemented read 0 whatever is written.
  for (; r < bar_registers; ++r) {
    f.Poke(kPciBar0.offset + 4 * r, 0);
    f.SetReadOnly(kPciBar0.offset + 4 * r, 0xFFFFFFFF);
  }
}

void SetUpEndpoint(RegisterFile& f, uint32_t id, uint32_t class_code, bool multi_function,
                   const std::vector<BarSpec>& bars) {
  SetUpHeader(f, id, class_code, 0, multi_function, bars, kEndpointBars);
}

void SetUpBridge(RegisterFile& f, uint32_t id, uint32_t class_code, bool multi_function,
                 const std::vector<BarSpec>& bars) {
  SetUpHeader(f, id, class_code, 1, multi_function, bars, kBridgeBars);
  // Bus numbers and bridge control start at 0: the bridge forwards nothing.
  f.Poke(kPciBusNumbers, 0);
  f.Poke(kPciBridgeControl, 0);
}

std::vector<BarValue> SnapshotBars(PciTopology& pci) {
  std::vector<BarValue> out;
  pci.ForEach([&](PciNode& n) {
    if (n.path == "00:00.0") return;  // the host bridge has no BARs there
    // A bridge has only two BARs; reading six would report its bus numbers as BAR values.
    unsigned count = n.IsBridge() ? kBridgeBars : kEndpointBars;
    for (unsigned r = 0; r < count; ++r) {
      uint32_t at = kPciBar0.offset + 4 * r;
      out.push_back({n.path, at, n.regs.Peek(at)});
    }
  });
  return out;
}

std::vector<BusNumberHolder> BridgesHoldingBusNumbers(PciTopology& pci, size_t* bridges_checked) {
  std::vector<BusNumberHolder> out;
  size_t checked = 0;
  pci.ForEach([&](PciNode& n) {
    if (!n.IsBridge()) return;
    ++checked;
    uint32_t v = n.regs.Peek(kPciBusNumbers);
    // Primary bus and latency don't count: 0x00030100 is listed, 0x00000001 is not.
    if (kPciBusNumbersSecondarySubordinate.Of(v) != 0) out.push_back({n.path, v});
  });
  if (bridges_checked) *bridges_checked = checked;
  return out;
}

}  // namespace sim
