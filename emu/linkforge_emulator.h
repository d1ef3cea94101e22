// The real LinkForge image (a .efi, or the PEIM inside a firmware volume)
// executed on an emulated IA-32 processor wired to the platform model: the
// flash near the top of 4 GiB, a cache-as-RAM stack, the configuration space
// and register windows of the same sim::Machine, and the PEI services and
// platform PPIs served by the same sim::PeiCore.
//
// Physical map of the emulated board:
//   FFF00000-FFFFFFFF  flash (read + execute), where sim::Machine has it:
//                      over the configuration window's bus 127 (0x7F), in
//                      both builds; the image's bytes are the machine's flash
//   80000000-FFEFFFFF  registers: every access goes to sim::Machine
//   below 2 GiB        RAM shared with the model (policy, PPIs, HOBs, pool),
//                      the stack, the PEI services table and the trap page
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/cpu.h"
#include "emu/pe_image.h"
#include "sim/hw/machine.h"
#include "sim/pei/pei_core.h"

namespace emu {

inline constexpr uint64_t kFlashBase = sim::Machine::kFlashBase;
inline constexpr uint64_t kFlashSize = sim::Machine::kFlashSize;
inline constexpr uint64_t kRegistersBase = 0x80000000;
inline constexpr size_t kCarStackSize = 64 * 1024;
inline constexpr uint64_t kDefaultInstructionLimit = 2000000000ull;

// The image and its place in flash.
struct LinkForgeImage {
  PeImage pe;
  std::vector<uint8_t> flash;     // kFlashSize bytes, image relocated in place
  uint32_t image_address = 0;     // where the image executes
  uint32_t file_handle = 0;       // the FFS file in flash, or 0 for a bare image
  std::optional<uint32_t> phase_marker_rva;  // from the linker map beside the image
  std::optional<uint32_t> phase_status_rva;
};

// Loads `path` (a PE32 image or a firmware volume holding the LinkForge PEIM).
std::optional<LinkForgeImage> LoadLinkForge(const std::string& path, std::string* error);
// The same from the file's bytes (`name` for messages), without a linker map.
std::optional<LinkForgeImage> LoadLinkForge(const std::vector<uint8_t>& bytes, const std::string& name,
                                            std::string* error);

// Basic blocks the processor ran in the image, by the RVA of their first
// instruction (coverage; emu/image_coverage.h maps them to source lines).
using ImageBlocks = std::map<uint32_t, Cpu::Block>;

struct RunStats {
  uint64_t instructions = 0;
  uint32_t stack_high_water = 0;  // bytes of the cache-as-RAM stack ever used
};

// A processor for many boots of one image, one boot at a time: the flash,
// the register window and the traps stay mapped and the code the emulator
// translated stays translated, so a boot on it skips that work. Each boot
// maps its own memory and is unmapped when its emulator goes.
class LinkForgeProcessor {
 public:
  // `count_blocks`: count the blocks every boot on it runs in the image.
  explicit LinkForgeProcessor(const LinkForgeImage& image, uint64_t instruction_limit = kDefaultInstructionLimit,
                              bool count_blocks = false);
  ~LinkForgeProcessor();
  // What its boots ran so far (empty unless counted).
  ImageBlocks blocks() const;
  LinkForgeProcessor(const LinkForgeProcessor&) = delete;
  LinkForgeProcessor& operator=(const LinkForgeProcessor&) = delete;

  struct State;

 private:
  friend class LinkForgeEmulator;
  std::unique_ptr<State> state_;
};

class LinkForgeEmulator {
 public:
  LinkForgeEmulator(const LinkForgeImage& image, sim::Machine& machine, sim::PeiCore& pei,
                    uint64_t instruction_limit = kDefaultInstructionLimit, bool count_blocks = false);
  // A boot on a kept processor (which must outlive this emulator).
  LinkForgeEmulator(LinkForgeProcessor& processor, sim::Machine& machine, sim::PeiCore& pei);
  ~LinkForgeEmulator();
  LinkForgeEmulator(const LinkForgeEmulator&) = delete;
  LinkForgeEmulator& operator=(const LinkForgeEmulator&) = delete;

  // The PEIM entry; a halt or the instruction bound ends the boot as the
  // host build's would (sim::BootAborted).
  EFI_STATUS RunEntry();
  RunStats stats() const;
  // The blocks its processor ran in the image (empty unless counted).
  ImageBlocks blocks() const;
  // The processor, for checks of what the guest can reach (and a debugger).
  const Cpu& cpu() const;
  Cpu& cpu();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
