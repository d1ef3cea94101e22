// The simulated machine under LinkForge: 32-bit physical address space with
// the PCI Express configuration window, the host bridge's register windows,
// I/O ports, CPUID, MSRs, a virtual clock and the trace.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/hw/model_ids.h"
#include "sim/hw/pci_bus.h"
#include "sim/hw/register_file.h"
#include "sim/hw/trace.h"

namespace sim {

// Ends a simulated boot from inside the module (the settling halt, a poll
// that never ends, a bound of the run). The boot runner catches it.
struct BootAborted : std::runtime_error {
  enum class Why { Halt, Hang } why;
  BootAborted(Why w, const std::string& what) : std::runtime_error(what), why(w) {}
  // A hang at a bound of the run rather than at a register: the bound's name
  // ("max-instructions", "call depth", "record budget") and value, and, when
  // an emulated processor ran the module, the guest address and its name.
  BootAborted(std::string limit_name, uint64_t limit_value, const std::string& what)
      : std::runtime_error(what), why(Why::Hang), limit(std::move(limit_name)), limit_value(limit_value) {}
  std::string limit;
  uint64_t limit_value = 0;
  std::optional<uint64_t> address;
  std::string where;
};

// An access the board cannot take: the boot ends there, neither halted nor
// hung. `access` is "write", "read" or "fetch" ("" when the fault is not an
// access), `width` its bytes (0 when not known).
struct ModelFault : std::runtime_error {
  ModelFault(const std::string& what, std::string access_kind, std::optional<uint64_t> fault_address,
             unsigned access_width)
      : std::runtime_error(what), access(std::move(access_kind)), address(fault_address), width(access_width) {}
  std::string access;
  std::optional<uint64_t> address;
  unsigned width = 0;
};

// The module wrote to the flash: the boot ends there, as a store to
// read-only memory ends it on the processor.
struct FlashWriteFault : ModelFault {
  FlashWriteFault(const std::string& what, uint32_t address, unsigned width) : ModelFault(what, "write", address, width) {}
};

// A poll that kept reading the same busy value.
struct StuckPoll {
  uint32_t address = 0;
  std::string where;   // "dmi+0x08a"
  uint64_t reads = 0;
};

struct Timing {
  uint32_t mmio_read_ns = 250;   // uncached read round trip
  uint32_t mmio_write_ns = 50;   // posted write
  uint32_t io_ns = 1000;
};

class Machine {
 public:
  // Vendor ID of every function of the model: no maker's (device IDs:
  // model_ids.h).
  static constexpr uint16_t kModelVendorId = 0x7E57;
  static constexpr uint32_t kConfigBase = kConfigWindowBase;
  static constexpr uint32_t kConfigSize = 0x08000000;  // buses 0..127
  // The flash occupies the top megabyte of the address space and takes
  // precedence there, over the configuration window's bus 127 and any
  // register window placed so high: bus 127 is never reached.
  static constexpr uint32_t kFlashBase = 0xFFF00000;
  static constexpr uint32_t kFlashSize = 0x00100000;
  static constexpr uint32_t kMchWindowSize = 0x8000;
  static constexpr uint32_t kDmiWindowSize = 0x1000;
  static constexpr uint32_t kAuxWindowSize = 0x1000;
  static constexpr uint32_t kHubWindowSize = 0x4000;
  // Consecutive identical reads after which a poll counts as stuck (unless the
  // register then reads another value), and after which the model gives up on
  // the boot.
  static constexpr uint64_t kStuckPollReads = 1000;
  static constexpr uint64_t kAbortPollReads = 4000000;
  // Host memory one boot may spend on its records (trace events, marks, the
  // PEI core's and the devices' records, POST codes): a module looping over
  // registers that are not one poll ends as a hang at the budget instead of
  // exhausting the host.
  static constexpr uint64_t kDefaultRecordBudget = 512ull << 20;
  // Host CPU time one boot may take (the thread's CPU clock, read every
  // kWorkPerClockRead accesses, service calls or instruction slices): past
  // it the boot ends as a hang that names the bound. 0: no bound.
  static constexpr uint64_t kDefaultHostTimeLimitNs = 60ull * 1000000000;
  static constexpr uint64_t kWorkPerClockRead = 1024;
  // The virtual clock stops here (2^53 ns, about 104 days: the JSON times,
  // microseconds to the nanosecond, are exact up to it). A stall that would
  // pass it ends the boot as a hang that names the bound.
  static constexpr uint64_t kClockLimitNs = 1ull << 53;

  Machine();

  // ---- Configuration space (absent functions read all ones) ----
  // Functions on bus 0; the others sit below a bridge (pci().AddBelow).
  RegisterFile& AddFunction(uint8_t bus, uint8_t device, uint8_t function);
  // Bus 0: the function whether it answers or not; other buses: what a
  // configuration cycle reaches through the bridges now.
  RegisterFile* Function(uint8_t bus, uint8_t device, uint8_t function);
  void RemoveFunction(uint8_t bus, uint8_t device, uint8_t function);
  PciTopology& pci() { return pci_; }
  // Whether a function of bus 0 answers now (not hidden by its device enable).
  bool Visible(uint8_t device, uint8_t function);

  // ---- Register windows, decoded at the bases the host bridge holds ----
  RegisterFile& mch() { return mch_; }
  RegisterFile& dmi() { return dmi_; }
  RegisterFile& aux() { return aux_; }
  RegisterFile& hub() { return hub_; }
  uint32_t hub_base() const { return hub_base_; }
  void set_hub_base(uint32_t base) { hub_base_ = base; }
  std::optional<uint32_t> MchBase();  // null while the window is disabled
  std::optional<uint32_t> DmiBase();
  std::optional<uint32_t> AuxBase();

  // Configuration addresses (bus << 8 | device << 3 | function, as Bdf) of
  // functions that read all ones and drop writes: a device that has failed.
  std::set<uint32_t> all_ones;
  // Reads that such a function answered with all ones.
  uint64_t all_ones_reads(uint32_t bdf) const {
    auto it = all_ones_reads_.find(bdf);
    return it == all_ones_reads_.end() ? 0 : it->second;
  }

  // ---- Flash: reads return its bytes (erased, all ones, until loaded),
  // untimed and untraced as plain memory; a write is a FlashWriteFault ----
  void LoadFlash(const std::vector<uint8_t>& bytes) { flash_ = bytes; flash_.resize(kFlashSize, 0xFF); }
  const std::vector<uint8_t>& flash() const { return flash_; }

  // ---- Memory-mapped accesses as the module makes them (traced) ----
  uint32_t Read(uint32_t address, unsigned width);
  void Write(uint32_t address, unsigned width, uint32_t value);

  // ---- I/O ports ----
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint32_t IoPeek(uint16_t port, unsigned width = 4) const;
  void IoPoke(uint16_t port, uint32_t value, unsigned width = 4);
  const std::vector<uint32_t>& post80() const { return post80_; }
  const std::vector<uint32_t>& post84() const { return post84_; }
  const std::vector<uint8_t>& software_smis() const { return smis_; }

  // ---- Processor ----
  struct Cpu {
    uint32_t leaf1[4] = {kDefaultCpuid1Eax, 0, 0, 0};
    std::map<uint32_t, uint64_t> msrs;
    uintptr_t idt_base = 0;
  } cpu;
  void set_stepping(uint8_t stepping) { cpu.leaf1[0] = (cpu.leaf1[0] & ~0xFu) | (stepping & 0xF); }
  void Cpuid(uint32_t leaf, uint32_t regs[4]);
  uint64_t ReadMsr(uint32_t index);

  // ---- Virtual clock ----
  uint64_t now_ns() const { return now_ns_; }
  void Stall(uint64_t microseconds);
  // Every microsecond stalled so far, traced or not.
  uint64_t stalled_us() const { return stalled_us_; }
  Timing timing;

  // ---- Trace and other records ----
  Trace trace;
  bool trace_enabled = true;
  uint64_t record_budget = kDefaultRecordBudget;
  // Counts `bytes` of records against the budget; past it, a BootAborted
  // hang that names the budget.
  void Charge(uint64_t bytes);
  uint64_t charged() const { return charged_; }
  // Host bytes a string of the records holds beyond its own object.
  static uint64_t HeapBytes(const std::string& s);

  // ---- Host time ----
  uint64_t host_time_limit_ns = kDefaultHostTimeLimitNs;
  // Starts the boot's host clock (the machine starts it when built).
  void StartHostClock();
  // One unit of host work (an access, a service call, a slice of guest
  // instructions): the clock is read every kWorkPerClockRead of them.
  void Work() {
    if (++work_ >= kWorkPerClockRead) CheckHostTime();
  }
  // Reads the clock now; past the limit, a BootAborted hang ("host time").
  void CheckHostTime();
  void Record(TraceEvent&& event);
  void RecordPei(const std::string& text);
  void RecordCall(const std::string& name);
  [[noreturn]] void Halt();
  // Boot-timing marks placed by the module around its phases.
  struct Mark {
    std::string name;
    bool begin;
    uint64_t time_ns;
    size_t event;  // trace index: first event inside (begin) or one past the last (end)
    uint64_t host_ns;  // host steady clock, for measuring the model itself
    std::optional<uint64_t> status;  // an end mark: the status the phase returned, when it told
  };
  void AddMark(const std::string& name, bool begin);
  // The status of the phase whose end was marked last under this name.
  void SetMarkStatus(const std::string& name, uint64_t status);
  using Marks = std::deque<Mark>;
  const Marks& marks() const { return marks_; }
  // Stuck polls seen so far (a run still open is included).
  std::vector<StuckPoll> StuckPolls() const;

  // Where an address lands: "00:01.0+0x0ac", "mch+0x5f00", "dmi+0x084", "hub+0x21a4".
  std::string Describe(uint32_t address);

  // The machine the host instance of the access layer talks to.
  static Machine* current();
  class Scope {
   public:
    explicit Scope(Machine& m);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Machine* previous_;
  };

 private:
  enum class Target { Config, Mch, Dmi, Aux, Hub, None };
  // The register windows as the host bridge's BARs and the hub base place
  // them, worked out again only when one of those changed.
  struct Windows {
    uint64_t topology = ~0ull;          // PciTopology::generation() when worked out
    const RegisterFile* host_bridge = nullptr;
    uint64_t host_bridge_version = 0;
    uint32_t hub_base = 0;
    std::optional<uint32_t> mch, dmi, aux;
  };
  const Windows& CurrentWindows();
  RegisterFile* Decode(uint32_t address, uint32_t* offset, Target* target, PciNode** node = nullptr,
                       bool write = false);
  // Traces one access with where it landed (its annotation is worked out
  // when the trace is printed).
  void RecordAccess(TraceEvent::Kind kind, unsigned width, uint32_t address, uint32_t value,
                    TraceEvent::Where where, uint32_t where_offset = 0, const PciNode* node = nullptr);
  static TraceEvent::Where WhereOf(Target target);
  void NotePoll(uint32_t address, unsigned width, uint32_t value);
  // Ends the boot at the clock's bound when an access of `ns` would pass
  // it (the access is not made); the caller then advances the clock.
  void Advance(uint64_t ns) {
    if (ns > kClockLimitNs - std::min(now_ns_, kClockLimitNs)) ClockBound("an access of " + std::to_string(ns) + " ns");
  }
  [[noreturn]] void ClockBound(const std::string& what);
  bool FailedFunction(uint32_t address, Target target) const;
  void ClosePoll();

  PciTopology pci_;
  std::vector<uint8_t> flash_;  // empty: erased
  RegisterFile mch_{kMchWindowSize};
  RegisterFile dmi_{kDmiWindowSize};
  RegisterFile aux_{kAuxWindowSize};
  RegisterFile hub_{kHubWindowSize};
  uint32_t hub_base_ = 0;
  Windows windows_;
  std::vector<uint8_t> ports_;
  std::vector<uint32_t> post80_, post84_;
  std::vector<uint8_t> smis_;
  uint64_t now_ns_ = 0;
  uint64_t stalled_us_ = 0;
  uint64_t charged_ = 0;
  uint64_t work_ = 0;
  uint64_t host_start_ns_ = 0;

  struct PollRun {
    bool open = false;
    uint32_t address = 0;
    unsigned width = 0;
    uint32_t value = 0;
    uint64_t reads = 0;
  } poll_;
  std::vector<StuckPoll> stuck_;
  std::map<uint32_t, uint64_t> all_ones_reads_;
  Marks marks_;
  std::map<std::string, size_t> last_end_;  // name -> its last end mark
};

inline uint32_t Bdf(uint8_t bus, uint8_t device, uint8_t function) {
  return (uint32_t)bus << 8 | (uint32_t)(device & 0x1F) << 3 | (function & 7);
}

}  // namespace sim
