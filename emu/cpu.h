// A guest processor on Unicorn 2: IA-32 (cdecl) or x64 (Microsoft x64
// convention). Memory the guest shares with the host model is mapped at the
// guest address equal to its host address; services are trap addresses in a
// page of INT3 bytes, so a call nobody serves stops the run loudly. Every
// instruction the guest executes, wherever it lies, counts against the run's
// bound; a jump to itself (or HLT) anywhere is a halt; guest calls nest only
// kMaxCallDepth deep. Pointers the host takes from the guest are checked
// against the mapped regions (Mapped) before the host touches them.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;
struct uc_context;

namespace emu {

// The guest did something the emulated board cannot do (a write to flash, an
// access to unmapped memory, a call to a trap nobody serves, ...).
// A memory fault names its access: "read", "write" or "fetch", the address
// and the bytes (`access` empty for the others).
struct EmulationFault : std::runtime_error {
  using std::runtime_error::runtime_error;
  EmulationFault(const std::string& what, std::string kind, uint64_t address, unsigned width)
      : std::runtime_error(what), access(std::move(kind)), access_address(address), access_width(width) {}
  std::string access;
  uint64_t access_address = 0;
  unsigned access_width = 0;
};
// The run reached one of its bounds: `limit` names it ("max-instructions",
// "call depth", ...), `value` is the bound, `address` the guest address
// where the run stopped.
struct RunLimit : EmulationFault {
  explicit RunLimit(const std::string& what) : EmulationFault(what) {}
  RunLimit(std::string limit_name, uint64_t limit_value, uint64_t guest_address, const std::string& what)
      : EmulationFault(what), limit(std::move(limit_name)), value(limit_value), address(guest_address) {}
  std::string limit;
  uint64_t value = 0;
  uint64_t address = 0;
};
// The run reached its instruction bound.
struct InstructionLimit : RunLimit {
  using RunLimit::RunLimit;
};

// Where this process's guest runs are, kept in memory a supervising process
// shares (emu/containment.h), so that a death inside the emulator library
// still says where the guest was: every instruction of every run in this
// process counts, in order, and the emulation being deterministic, a replay
// reaches the same count at the same place.
struct RunWatch {
  volatile uint64_t instructions = 0;  // every guest instruction so far, all runs
  volatile uint64_t address = 0;       // the last one's guest address
  volatile uint64_t translating = 0;   // the guest PC when the process died (read by the signal handler)
  volatile uint32_t emulating = 0;     // inside the emulator library now
  volatile uint32_t pc_known = 0;      // `translating` was read
  volatile int32_t signal = 0;         // the signal that ended the process
  volatile uint32_t memory_exhausted = 0;  // the address space was full when it died
  volatile uint32_t stopped = 0;           // a replay reached its stop
};
// A replay's stop: the run ends cleanly, as a hang naming `limit`, before
// the instruction the library died at (`at` counted as in RunWatch).
struct WatchStop {
  uint64_t at = UINT64_MAX;
  std::string limit;        // "emulator library aborted", "memory", ...
  uint64_t value = 0;
  // Where the first run died, from the last instruction it ran (the
  // replay's memory may lie elsewhere: the host places it at random).
  int64_t offset = 0;
  bool address_known = false;
  std::string cause;        // "the emulator library aborted (SIGABRT)"
  bool reached = false;
};
// The watch and stop of this process (null when not contained); every Cpu
// made after SetRunWatch reports to it.
void SetRunWatch(RunWatch* watch, WatchStop* stop);
RunWatch* ActiveRunWatch();
WatchStop* ActiveWatchStop();
// The guest PC of the processor running now, for a signal handler (0 when
// none runs).
bool RunningGuestPc(uint64_t* pc);

class Cpu {
 public:
  enum class Arch { Ia32, X64 };
  static constexpr uint32_t kRead = 1, kWrite = 2, kExec = 4;
  // Guest calls nested inside traps (a callback that installs a PPI whose
  // callback ...); Unicorn itself gives out at about 60.
  static constexpr int kMaxCallDepth = 16;

  Cpu(Arch arch, uint64_t instruction_limit);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Arch arch() const { return arch_; }
  // Host memory (page aligned, whole pages) at the guest address `guest`.
  // `continues`: this continues the memory of the previous Map (the next
  // section of one image), so that a range may span both (Mapped).
  void Map(uint64_t guest, void* host, size_t size, uint32_t perms, const std::string& name, bool continues = false);
  // Host memory at its own address.
  void MapIdentity(void* host, size_t size, uint32_t perms, const std::string& name, bool continues = false) {
    Map((uint64_t)(uintptr_t)host, host, size, perms, name, continues);
  }
  using MmioRead = std::function<uint64_t(uint64_t address, unsigned size)>;
  using MmioWrite = std::function<void(uint64_t address, unsigned size, uint64_t value)>;
  void MapMmio(uint64_t base, uint64_t size, MmioRead read, MmioWrite write);
  // Whether [address, address + size) lies inside host memory mapped with at
  // least `perms` (registers never count): one region, or regions mapped as
  // continuing each other (the sections of an image).
  // The check for every pointer and length the host takes from the guest.
  bool Mapped(uint64_t address, uint64_t size, uint32_t perms) const;
  // What the memory at `address` is, for a refused access: "code
  // (LinkForge .text, read+execute)", "data (... .rdata, read)", "flash (read+execute)".
  std::string Protection(uint64_t address) const;
  // The host memory behind such a range, or null when it is not Mapped.
  uint8_t* HostPointer(uint64_t address, uint64_t size, uint32_t perms) const;
  // A name for part of a region in Where ("LinkForge+0x1a2").
  void Name(uint64_t begin, uint64_t end, const std::string& name);

  // A guest address that runs `serve` when called, then returns to the
  // caller with its result in EAX/RAX. `Arg` reads the call's arguments.
  using Serve = std::function<uint64_t()>;
  uint64_t AddTrap(const std::string& name, Serve serve);
  uint64_t Arg(unsigned index);

  // Calls guest code at `function` with `args` and runs it until it returns.
  // Nests: a trap may call back into the guest, kMaxCallDepth deep (deeper
  // is a RunLimit).
  uint64_t Call(uint64_t function, const std::vector<uint64_t>& args);
  void set_stack(uint64_t top) { stack_top_ = top; }

  // Every instruction is counted and watched (RDMSR, breakpoints, halt)
  // wherever the guest runs; this names [begin, end) as the code in Where.
  void WatchCode(uint64_t begin, uint64_t end) { Name(begin, end, "code"); }
  // Names [begin, end) as a section of an image ("LinkForge .text") with the
  // permissions it grants. Pages give the mapping's permissions; where an
  // image's sections share pages (an image that executes in place in flash,
  // 32-byte aligned), the code hook refuses an instruction in a section
  // without kExec, and a store the mapping refuses names the section.
  void Section(uint64_t begin, uint64_t end, const std::string& name, uint32_t perms);
  void Break(uint64_t address, std::function<void()> action) { breaks_[address] = std::move(action); }
  std::function<uint64_t(uint32_t index)> rdmsr;   // serves RDMSR (Unicorn 2.0 cannot hook it)
  std::function<void(uint32_t leaf, uint32_t out[4])> cpuid;
  std::function<uint32_t(uint16_t port, unsigned size)> io_in;
  std::function<void(uint16_t port, unsigned size, uint32_t value)> io_out;
  // Runs after the halt stopped the guest (for example: record it, end the boot).
  std::function<void()> on_halt;
  // Runs every kSliceInstructions instructions: each emulator's host-time
  // check (a RunLimit "host time", or the machine's own bound); what it
  // throws ends the run at that instruction.
  static constexpr uint64_t kSliceInstructions = 1 << 16;
  std::function<void()> on_slice;
  void SetIdt(uint64_t base, uint16_t limit);

  // Reuse across runs: Keep() marks what is mapped, trapped and named so far
  // as lasting; Rewind() unmaps and forgets everything added since, clears
  // the breakpoints, counters and halt and puts the registers back as Keep()
  // found them. The code the emulator translated from lasting memory stays
  // translated, so a run after Rewind() skips that work.
  void Keep();
  void Rewind();

  // Coverage: every basic block the guest enters in [begin, end] counted by
  // the address of its first instruction, with its size. Off unless asked
  // for (a hook of its own); ask before the first run, as code translated
  // before it would not be counted. Rewind() keeps the counts.
  struct Block {
    uint32_t size = 0;
    uint64_t count = 0;
  };
  void CountBlocks(uint64_t begin, uint64_t end);
  const std::map<uint64_t, Block>& blocks() const { return blocks_; }

  uint64_t instructions() const { return instructions_; }
  bool halted() const { return halted_; }
  // The guest address where the last failed run stopped (the instruction that
  // faulted, reached a bound or made the access the model refused).
  uint64_t fault_address() const { return fault_address_; }

  // Guest memory as the host reads and writes it: only mapped host memory
  // (Mapped with kRead, respectively kWrite), else an EmulationFault.
  std::vector<uint8_t> Read(uint64_t address, size_t size);
  void Write(uint64_t address, const void* data, size_t size);
  uint32_t Read32(uint64_t a);
  uint64_t Read64(uint64_t a);
  void Write32(uint64_t a, uint32_t v) { Write(a, &v, 4); }
  void Write64(uint64_t a, uint64_t v) { Write(a, &v, 8); }
  uint64_t Reg(int reg);
  void SetReg(int reg, uint64_t value);
  uint64_t pc();

  // Where an address lies: "LinkForge+0x1a2" for mapped regions.
  std::string Where(uint64_t address);

  // A debugger (gdb_stub.h): sees each instruction before it runs (after the
  // bound counted it) and, once observing, every guest data access; it may
  // throw to end the run. Forget is the processor going away.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnInstruction(uint64_t address) = 0;
    virtual void OnAccess(bool write, uint64_t address, unsigned size) = 0;
    virtual void Forget(Cpu& cpu) = 0;
  };
  // null: none. The data-access hook is added with the first observer.
  void Observe(Observer* observer);
  // Drops what the emulator translated from [begin, end) (code a debugger wrote).
  void Retranslate(uint64_t begin, uint64_t end);

  // Hook plumbing (public for the C callbacks).
  void Fail(std::exception_ptr e);
  void Fail(std::exception_ptr e, uint64_t address);
  void OnCode(uint64_t address, uint32_t size);
  void OnBlock(uint64_t address, uint32_t size) {
    Block& b = blocks_[address];
    b.size = size;
    ++b.count;
  }
  void OnInterrupt(uint32_t number);
  bool OnBadAccess(int type, uint64_t address, int size, int64_t value);
  void OnAccess(bool write, uint64_t address, unsigned size);

 private:
  struct Region {
    uint64_t base, size;
    uint8_t* host;  // null for registers
    uint32_t perms;
    std::string name;
    bool continues = false;  // continues the region before it
  };
  const Region* Find(uint64_t address) const;
  const Region* FindSection(uint64_t address) const;
  RunLimit ReplayStop(uint64_t address, uint64_t executed);
  struct Trap {
    std::string name;
    Serve serve;
  };
  void Run(uint64_t begin, uint64_t until);
  void Describe(int type, uint64_t address, int size);
  void ReturnFromTrap(uint64_t value);

  Arch arch_;
  uc_struct* uc_ = nullptr;
  uint64_t limit_;
  uint64_t instructions_ = 0;
  bool halted_ = false;
  uint64_t fault_address_ = 0;
  bool fault_recorded_ = false;
  mutable const Region* last_code_ = nullptr;  // region of the last instruction
  int depth_ = 0;
  std::exception_ptr pending_;
  std::vector<Region> regions_;
  std::vector<Region> names_;
  std::vector<Region> sections_;
  uint64_t sections_begin_ = UINT64_MAX, sections_end_ = 0;  // the sections without kExec lie in here
  uint64_t exec_begin_ = 0, exec_size_ = 0;                  // the executable section the code last ran in
  RunWatch* watch_ = nullptr;
  WatchStop* stop_ = nullptr;
  uint8_t* trap_page_ = nullptr;
  uint64_t trap_base_ = 0;
  std::vector<Trap> traps_;
  uint64_t return_sentinel_ = 0;
  uint64_t stack_top_ = 0;
  std::map<uint64_t, std::function<void()>> breaks_;
  std::map<uint64_t, Block> blocks_;
  bool counting_blocks_ = false;
  std::vector<std::pair<MmioRead, MmioWrite>*> mmio_;
  // What Keep() marked lasting.
  size_t kept_regions_ = 0, kept_names_ = 0, kept_traps_ = 0, kept_sections_ = 0;
  struct uc_context* kept_registers_ = nullptr;
  Observer* observer_ = nullptr;
  bool access_hook_ = false;
};

}  // namespace emu
