// The Unicorn guest processor.
#include "emu/cpu.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

#include "sim/files/hex.h"

namespace emu {
namespace {

using sim::Hex;

// Wraps a Unicorn x86 engine whose guest memory is host memory mapped by pointer. Call lays out a
// stack frame and enters Run, and the engine then comes back through the hooks: OnCode before each
// instruction, OnInterrupt for the INT3 bytes of the trap page that stand for host services,
// OnBadAccess for faults. A service may use Call again, so runs nest. Exceptions must not pass
// through the C library, so Fail keeps the first one and stops the engine, and Run throws it once
// the engine has returned. SetRunWatch has to come before construction, and Keep before Rewind.
void Check(uc_err err, const std::string& what) {
  if (err != UC_ERR_OK) throw EmulationFault(what + ": " + uc_strerror(err));
}

// Passed to Unicorn as a raw pointer, so it lives on the heap at a fixed address until ~Cpu has
// closed the engine.
struct MmioBlock {
  Cpu* cpu;
  uint64_t base;
  Cpu::MmioRead read;
  Cpu::MmioWrite write;
};

uint64_t MmioReadCb(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* b = static_cast<MmioBlock*>(user);
  try {
    // Unicorn passes an offset into the mapped range while the handlers take full guest addresses:
    // base 0x1000 with offset 0x20 is read as 0x1020.
    return b->read(b->base + offset, size);
  } catch (...) {
    b->cpu->Fail(std::current_exception());
    // The value is a filler; Fail has already asked the engine to stop.
    return 0;
  }
}
void MmioWriteCb(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* b = static_cast<MmioBlock*>(user);
  try {
    b->write(b->base + offset, size, value);
  } catch (...) {
    b->cpu->Fail(std::current_exception());
  }
}
// No try block is needed here, since OnCode catches for itself. The callbacks that call user
// functions directly do their own catching.
void CodeCb(uc_engine*, uint64_t address, uint32_t size, void* user) { static_cast<Cpu*>(user)->OnCode(address, size); }
void AccessCb(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  static_cast<Cpu*>(user)->OnAccess(type == UC_MEM_WRITE, address, (unsigned)size);
}
void BlockCb(uc_engine*, uint64_t address, uint32_t size, void* user) { static_cast<Cpu*>(user)->OnBlock(address, size); }
void IntrCb(uc_engine*, uint32_t number, void* user) { static_cast<Cpu*>(user)->OnInterrupt(number); }
bool BadCb(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  return static_cast<Cpu*>(user)->OnBadAccess(type, address, size, value);
}
uint32_t InCb(uc_engine*, uint32_t port, int size, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  try {
    // Without a handler a port reads as all ones, as on a bus where nothing answers.
    return cpu->io_in ? cpu->io_in((uint16_t)port, (unsigned)size) : 0xFFFFFFFFu;
  } catch (...) {
    cpu->Fail(std::current_exception());
    return 0;
  }
}
void OutCb(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  auto* cpu = static_cast<Cpu*>(user);
  try {
    if (cpu->io_out) cpu->io_out((uint16_t)port, (unsigned)size, value);
  } catch (...) {
    cpu->Fail(std::current_exception());
  }
}

// System instructions neither image needs and the emulator library cannot be
// trusted with (a write to DR7 crashes its translated code): moves to and
// from control and debug registers, and WRMSR. Prefixes (and REX on x64) are
// skipped to find the opcode.
bool UnservedSystemInstruction(const uint8_t* op, size_t n, bool x64) {
  size_t i = 0;
  auto prefix = [&](uint8_t b) {
    // The bytes 40 to 4F are REX prefixes on x64 but INC and DEC on IA-32, where skipping them
    // would run on into the next instruction.
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67 ||
           b == 0xF0 || b == 0xF2 || b == 0xF3 || (x64 && (b & 0xF0) == 0x40);
  };
  while (i < n && prefix(op[i])) ++i;
  // For 66 0F 23 F8 the scan skips 66 and finds 0F 23, a move to a debug register. An opcode cut
  // off by the end of the bytes gives false, since both its bytes must be present.
  return i + 1 < n && op[i] == 0x0F && ((op[i + 1] >= 0x20 && op[i + 1] <= 0x23) || op[i + 1] == 0x30);
}

// First bytes of the instructions OnCode looks at more closely: two-byte
// opcodes (0F), jmp short (EB), hlt (F4) and the prefixes before them; REX
// only on x64. Bit 0 for IA-32, bit 1 for x64.
constexpr std::array<uint8_t, 256> kWatchedFirstByte = [] {
  std::array<uint8_t, 256> t{};
  // Each prefix that UnservedSystemInstruction skips has to be listed, or OnCode would return at
  // the first byte and not see the opcode behind it.
  for (uint8_t b : {0x0F, 0xEB, 0xF4, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}) t[b] = 3;
  // 48 gets only bit 1: on x64 it may lead to a watched opcode, on IA-32 it is DEC EAX and of no
  // interest.
  for (int b = 0x40; b <= 0x4F; ++b) t[b] |= 2;
  return t;
}();

int PcReg(Cpu::Arch a) { return a == Cpu::Arch::Ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP; }
int SpReg(Cpu::Arch a) { return a == Cpu::Arch::Ia32 ? UC_X86_REG_ESP : UC_X86_REG_RSP; }

// Per process and not owned. Both are null unless SetRunWatch was called, and the counting is then
// skipped.
RunWatch* g_watch = nullptr;
WatchStop* g_stop = nullptr;
// The processor inside uc_emu_start now, for the signal handler.
uc_struct* volatile g_running = nullptr;
// The register number goes with g_running, since the signal handler has no Cpu object to ask for
// its architecture.
volatile int g_running_pc = UC_X86_REG_EIP;

// Read and execute together give "read+execute"; no bits at all give "no access".
std::string Permissions(uint32_t perms) {
  std::string s;
  for (auto [bit, word] : {std::pair{Cpu::kRead, "read"}, {Cpu::kWrite, "write"}, {Cpu::kExec, "execute"}}) {
    if (perms & bit) s += (s.empty() ? "" : "+") + std::string(word);
  }
  return s.empty() ? "no access" : s;
}

}  // namespace

// Affects only processors constructed afterwards, because each copies the pointers. Both objects
// must outlive those processors.
void SetRunWatch(RunWatch* watch, WatchStop* stop) {
  g_watch = watch;
  g_stop = stop;
}
RunWatch* ActiveRunWatch() { return g_watch; }
WatchStop* ActiveWatchStop() { return g_stop; }

// Called from the fatal-signal handler, so it allocates nothing and takes no locks. It answers
// false when no engine is running.
bool RunningGuestPc(uint64_t* pc) {
  uc_struct* uc = g_running;
  if (uc == nullptr) return false;
  uint64_t v = 0;
  if (uc_reg_read(uc, g_running_pc, &v) != UC_ERR_OK) return false;
  *pc = g_running_pc == UC_X86_REG_EIP ? (v & 0xFFFFFFFFu) : v;
  return true;
}

Cpu::Cpu(Arch arch, uint64_t instruction_limit)
    : arch_(arch), limit_(instruction_limit), watch_(g_watch), stop_(g_stop) {
  Check(uc_open(UC_ARCH_X86, arch == Arch::Ia32 ? UC_MODE_32 : UC_MODE_64, &uc_), "uc_open");
  // Traps have the same address in host and guest, so the page must lie where a 32-bit guest can
  // reach it; MAP_32BIT asks for the low 2 GiB.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (page == MAP_FAILED) throw EmulationFault("cannot map the trap page");
  trap_page_ = static_cast<uint8_t*>(page);
  std::memset(trap_page_, 0xCC, 4096);  // INT3 everywhere
  trap_base_ = (uint64_t)(uintptr_t)trap_page_;
  MapIdentity(trap_page_, 4096, kRead | kExec, "traps");
  // Must be the first trap: OnInterrupt treats index 0 as the return sentinel, and Call uses its
  // address both as return address and as the end of the run.
  return_sentinel_ = AddTrap("return", [] { return 0; });

  uc_hook h;
  // A begin of 1 with an end of 0 is Unicorn's way of saying every address. The same pair is used
  // for the hooks below.
  Check(uc_hook_add(uc_, &h, UC_HOOK_INTR, (void*)IntrCb, this, 1, 0), "interrupt hook");
  // Every instruction, wherever it lies (image, flash past it, pool, stack).
  Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void*)CodeCb, this, 1, 0), "code hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, (void*)BadCb, this, 1, 0), "memory hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void*)InCb, this, 1, 0, UC_X86_INS_IN), "in hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, (void*)OutCb, this, 1, 0, UC_X86_INS_OUT), "out hook");
}

Cpu::~Cpu() {
  // The engine is closed before the register blocks and the trap page go, because it holds
  // pointers to both.
  if (observer_) observer_->Forget(*this);
  if (kept_registers_) uc_context_free(kept_registers_);
  if (uc_) uc_close(uc_);
  for (auto* m : mmio_) delete reinterpret_cast<MmioBlock*>(m);
  if (trap_page_) munmap(trap_page_, 4096);
}

void Cpu::CountBlocks(uint64_t begin, uint64_t end) {
  // Only the first call sets a range; later ones return without changing it.
  if (counting_blocks_) return;
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void*)BlockCb, this, begin, end), "block hook");
  counting_blocks_ = true;
}

void Cpu::Map(uint64_t guest, void* host, size_t size, uint32_t perms, const std::string& name, bool continues) {
  uint32_t p = (perms & kRead ? UC_PROT_READ : 0) | (perms & kWrite ? UC_PROT_WRITE : 0) | (perms & kExec ? UC_PROT_EXEC : 0);
  Check(uc_mem_map_ptr(uc_, guest, size, p, host), "map " + name + " at " + Hex(guest));
  // A region continues the last one only if it follows directly in guest and in host memory.
  // Mapped relies on this to let one access run across both.
  bool follows = continues && !regions_.empty() && regions_.back().host != nullptr &&
                 regions_.back().base + regions_.back().size == guest &&
                 regions_.back().host + regions_.back().size == static_cast<uint8_t*>(host);
  regions_.push_back({guest, size, static_cast<uint8_t*>(host), perms, name, follows});
  // Adding a region may move the stored regions, so the cached pointer is dropped.
  last_code_ = nullptr;
}

// Maps nothing; it only describes part of an image for messages and the fetch check. The bounds
// cover non-executable sections alone, so OnCode can pass code outside them without a search.
void Cpu::Section(uint64_t begin, uint64_t end, const std::string& name, uint32_t perms) {
  sections_.push_back({begin, end - begin, nullptr, perms, name, false});
  // A size of zero makes the cached range empty, so the next fetch within the bounds looks its
  // section up again.
  exec_begin_ = exec_size_ = 0;
  if (!(perms & kExec)) {
    sections_begin_ = std::min(sections_begin_, begin);
    sections_end_ = std::max(sections_end_, end);
  }
}

const Cpu::Region* Cpu::FindSection(uint64_t address) const {
  for (const auto& s : sections_) {
    // Comparing the difference with the size avoids computing base + size, which could wrap at the
    // top of the address space.
    if (address >= s.base && address - s.base < s.size) return &s;
  }
  return nullptr;
}

// A store to an image names its section; elsewhere the region says what it is.
std::string Cpu::Protection(uint64_t address) const {
  // Sections are tried first because one region can hold a whole image with parts of different
  // permissions.
  if (const Region* s = FindSection(address)) {
    return std::string(s->perms & kExec ? "code" : "data") + " (" + s->name + ", " + Permissions(s->perms) + ")";
  }
  const Region* r = Find(address);
  if (r == nullptr) return "nothing mapped";
  return r->name + " (" + Permissions(r->perms) + ")";
}

void Cpu::Keep() {
  // Only list lengths and registers are kept, not memory contents; restoring those is up to the
  // caller.
  kept_sections_ = sections_.size();
  kept_regions_ = regions_.size();
  kept_names_ = names_.size();
  kept_traps_ = traps_.size();
  if (kept_registers_ == nullptr) Check(uc_context_alloc(uc_, &kept_registers_), "context");
  Check(uc_context_save(uc_, kept_registers_), "context");
}

void Cpu::Rewind() {
  // Regions added after Keep must leave the engine before their entries are cut from the list,
  // since the entries hold the addresses to unmap.
  for (size_t i = regions_.size(); i-- > kept_regions_;) {
    Check(uc_mem_unmap(uc_, regions_[i].base, regions_[i].size), "unmap " + regions_[i].name);
  }
  regions_.resize(kept_regions_);
  names_.resize(kept_names_);
  sections_.resize(kept_sections_);
  // The bounds are built anew from the sections that remain, because a minimum and a maximum
  // cannot be taken back.
  exec_begin_ = exec_size_ = 0;
  sections_begin_ = UINT64_MAX;
  sections_end_ = 0;
  for (const auto& r : sections_) {
    if (!(r.perms & kExec)) {
      sections_begin_ = std::min(sections_begin_, r.base);
      sections_end_ = std::max(sections_end_, r.base + r.size);
    }
  }
  // Trap addresses follow from list positions, so those handed out after Keep will be given to the
  // next traps added.
  traps_.resize(kept_traps_);
  breaks_.clear();
  // The service callbacks are dropped, even ones set before Keep, and the caller has to set them
  // again.
  rdmsr = nullptr;
  cpuid = nullptr;
  io_in = nullptr;
  io_out = nullptr;
  on_halt = nullptr;
  on_slice = nullptr;
  // Only this processor's own count restarts. The count in the watch page runs on over the whole
  // process, which a replay needs to find the same place.
  instructions_ = 0;
  halted_ = false;
  fault_address_ = 0;
  fault_recorded_ = false;
  last_code_ = nullptr;
  depth_ = 0;
  pending_ = nullptr;
  stack_top_ = 0;
  if (kept_registers_) Check(uc_context_restore(uc_, kept_registers_), "context");
}

void Cpu::MapMmio(uint64_t base, uint64_t size, MmioRead read, MmioWrite write) {
  auto* block = new MmioBlock{this, base, std::move(read), std::move(write)};
  // Recorded before the mapping call, so that ~Cpu frees the block even if the mapping fails. The
  // pointer type is only a carrier; the destructor casts it back.
  mmio_.push_back(reinterpret_cast<std::pair<MmioRead, MmioWrite>*>(block));
  Check(uc_mmio_map(uc_, base, size, MmioReadCb, block, MmioWriteCb, block), "map registers at " + Hex(base));
  // The null host pointer marks registers: Mapped refuses such a region, so Read and Write cannot
  // trigger a device.
  regions_.push_back({base, size, nullptr, kRead | kWrite, "registers", false});
  last_code_ = nullptr;
}

const Cpu::Region* Cpu::Find(uint64_t address) const {
  for (const auto& r : regions_) {
    if (address >= r.base && address - r.base < r.size) return &r;
  }
  return nullptr;
}

// True only if the whole range has the permissions and is contiguous in host memory, so callers
// may copy it from the first region's pointer. A size of zero still requires a mapped address.
bool Cpu::Mapped(uint64_t address, uint64_t size, uint32_t perms) const {
  const Region* r = Find(address);
  if (r == nullptr || r->host == nullptr || (r->perms & perms) != perms) return false;
  uint64_t room = r->size - (address - r->base);
  // On into the next region while it continues this one in guest and host memory.
  while (size > room) {
    const Region* next = Find(r->base + r->size);
    if (next == nullptr || !next->continues || next->base != r->base + r->size || next->host != r->host + r->size ||
        (next->perms & perms) != perms) {
      return false;
    }
    // For 0x20 bytes at 0x1FF0 in a region ending at 0x2000, 0x10 fit. The other 0x10 are then
    // checked against the region at 0x2000.
    size -= room;
    room = next->size;
    r = next;
  }
  return true;
}

uint8_t* Cpu::HostPointer(uint64_t address, uint64_t size, uint32_t perms) const {
  if (!Mapped(address, size, perms)) return nullptr;
  const Region* r = Find(address);
  return r->host + (address - r->base);
}

// Only a label for messages. Where tries these before the regions, so a name wins over the region
// around it.
void Cpu::Name(uint64_t begin, uint64_t end, const std::string& name) {
  names_.push_back({begin, end - begin, nullptr, 0, name, false});
}

uint64_t Cpu::AddTrap(const std::string& name, Serve serve) {
  // Each trap takes one byte of the page, so its 4096 bytes are the limit.
  if (traps_.size() >= 4096) throw EmulationFault("trap page full");
  traps_.push_back({name, std::move(serve)});
  return trap_base_ + traps_.size() - 1;
}

void Cpu::SetIdt(uint64_t base, uint16_t limit) {
  // The selector and flags fields have no meaning for the IDTR and stay zero.
  uc_x86_mmr idtr{0, base, limit, 0};
  Check(uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr), "IDTR");
}

uint64_t Cpu::Reg(int reg) {
  // Starts at zero because the engine may write only the register's own width.
  uint64_t v = 0;
  uc_reg_read(uc_, reg, &v);
  if (arch_ == Arch::Ia32) v &= 0xFFFFFFFFu;
  return v;
}
void Cpu::SetReg(int reg, uint64_t value) { uc_reg_write(uc_, reg, &value); }
uint64_t Cpu::pc() { return Reg(PcReg(arch_)); }

// Straight from the host memory behind the region: never through the
// register callbacks, never into flash.
std::vector<uint8_t> Cpu::Read(uint64_t address, size_t size) {
  // An empty read succeeds at any address. A range with a hole or the wrong permissions throws
  // before any byte is copied.
  if (size && !Mapped(address, size, kRead)) {
    throw EmulationFault("guest memory at " + Hex(address) + " (" + std::to_string(size) + " bytes) is not readable");
  }
  std::vector<uint8_t> out(size);
  if (size) {
    const Region* r = Find(address);
    std::memcpy(out.data(), r->host + (address - r->base), size);
  }
  return out;
}
void Cpu::Write(uint64_t address, const void* data, size_t size) {
  // The region's permissions hold for host writes too, so a read-only image cannot be changed this
  // way.
  if (size && !Mapped(address, size, kWrite)) {
    throw EmulationFault("guest memory at " + Where(address) + " (" + std::to_string(size) +
                         " bytes) is not writable: " + Protection(address));
  }
  if (size) {
    const Region* r = Find(address);
    std::memcpy(r->host + (address - r->base), data, size);
  }
}
uint32_t Cpu::Read32(uint64_t a) {
  uint32_t v;
  auto b = Read(a, 4);
  std::memcpy(&v, b.data(), 4);
  return v;
}
uint64_t Cpu::Read64(uint64_t a) {
  uint64_t v;
  auto b = Read(a, 8);
  std::memcpy(&v, b.data(), 8);
  return v;
}

// Names come first, then regions; an address in neither is given as a bare number.
std::string Cpu::Where(uint64_t address) {
  for (const auto& r : names_) {
    if (address >= r.base && address - r.base < r.size) return r.name + "+" + Hex(address - r.base);
  }
  for (const auto& r : regions_) {
    if (address >= r.base && address < r.base + r.size) return r.name + "+" + Hex(address - r.base);
  }
  return Hex(address);
}

uint64_t Cpu::Arg(unsigned i) {
  uint64_t sp = Reg(SpReg(arch_));
  // Right only while a trap is being served, when the stack pointer still points at the return
  // address. On IA-32 argument 0 lies at sp+4 and argument 2 at sp+12.
  if (arch_ == Arch::Ia32) return Read32(sp + 4 + 4 * i);
  static const int regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  if (i < 4) return Reg(regs[i]);
  // Argument 4, the first on the stack, is at sp+40, the same place where Call stores a fifth
  // argument.
  return Read64(sp + 8 + 32 + 8 * (i - 4));  // return address, home area, then the stack arguments
}

void Cpu::ReturnFromTrap(uint64_t value) {
  uint64_t sp = Reg(SpReg(arch_));
  if (arch_ == Arch::Ia32) {
    // Only the return address is popped; the arguments stay for the caller to remove, as in cdecl.
    uint32_t ret = Read32(sp);
    SetReg(UC_X86_REG_EAX, value & 0xFFFFFFFFu);
    // 64-bit results come back in EDX:EAX, so 0x100000002 gives EDX 1 and EAX 2.
    SetReg(UC_X86_REG_EDX, value >> 32);
    SetReg(UC_X86_REG_ESP, sp + 4);
    SetReg(UC_X86_REG_EIP, ret);
  } else {
    uint64_t ret = Read64(sp);
    SetReg(UC_X86_REG_RAX, value);
    SetReg(UC_X86_REG_RSP, sp + 8);
    SetReg(UC_X86_REG_RIP, ret);
  }
}

void Cpu::Fail(std::exception_ptr e) { Fail(e, pc()); }

// The first failure of a run names the guest address; the traps it unwinds
// through fail again on the way out and keep it.
void Cpu::Fail(std::exception_ptr e, uint64_t address) {
  // The address is recorded once per outermost Call, which clears the flag, so an outer trap that
  // fails in turn does not replace the innermost place.
  if (!fault_recorded_) {
    fault_recorded_ = true;
    fault_address_ = address;
  }
  if (!pending_) pending_ = e;
  // The stop is only a request and hooks may still be called before the engine returns, which is
  // why they test pending_ first.
  uc_emu_stop(uc_);
}

void Cpu::OnInterrupt(uint32_t number) {
  uint64_t caller = 0;
  try {
    uint64_t at = pc();
    // INT3 leaves the program counter one past its byte, so valid values run from trap_base_ + 1
    // to trap_base_ + traps_.size(). Trap 2 arrives as trap_base_ + 3.
    if (number != 3 || at <= trap_base_ || at > trap_base_ + traps_.size()) {
      uint64_t where = at - (number == 3 ? 1 : 0);
      Fail(std::make_exception_ptr(EmulationFault("interrupt " + std::to_string(number) + " at " + Where(where))),
           where);
      return;
    }
    size_t index = at - 1 - trap_base_;
    if (index == 0) throw EmulationFault("the guest jumped to the return sentinel");
    // A service that fails names its caller: the guest's return address.
    uint64_t sp = Reg(SpReg(arch_));
    caller = at;
    // An unreadable stack must not hide the real failure, so the trap's own address stands in for
    // the caller.
    if (Mapped(sp, arch_ == Arch::Ia32 ? 4 : 8, kRead)) caller = arch_ == Arch::Ia32 ? Read32(sp) : Read64(sp);
    uint64_t value = traps_[index].serve();
    // A service can have called Fail without throwing. The registers are then left as they are.
    if (!pending_) ReturnFromTrap(value);
  } catch (...) {
    Fail(std::current_exception(), caller ? caller : pc());
  }
}

void Cpu::Observe(Observer* observer) {
  observer_ = observer;
  // The hook is added at the first observer and stays. After Observe(nullptr) it still fires, and
  // OnAccess returns at once.
  if (observer_ && !access_hook_) {
    uc_hook h;
    Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void*)AccessCb, this, 1, 0), "access hook");
    access_hook_ = true;
  }
}

// Drops the translations of this range, so that the engine translates the current bytes the next
// time it gets there.
void Cpu::Retranslate(uint64_t begin, uint64_t end) { uc_ctl_remove_cache(uc_, begin, end); }

void Cpu::OnAccess(bool write, uint64_t address, unsigned size) {
  if (!observer_ || pending_) return;
  try {
    observer_->OnAccess(write, address, size);
  } catch (...) {
    Fail(std::current_exception());
  }
}

void Cpu::OnCode(uint64_t address, uint32_t) {
  if (pending_ || halted_) return;
  try {
    if (watch_ != nullptr) {
      uint64_t n = watch_->instructions + 1;
      // Checked before counting, so the stopping instruction is neither counted nor run. With `at`
      // 1000 and 999 counted, n is 1000 and the run ends here.
      if (stop_ != nullptr && n >= stop_->at) {
        Fail(std::make_exception_ptr(ReplayStop(address, n - 1)), address);
        return;
      }
      watch_->instructions = n;
      watch_->address = address;
    }
    // With a limit of 100, the 101st instruction fails before it runs.
    if (++instructions_ > limit_) {
      Fail(std::make_exception_ptr(InstructionLimit("max-instructions", limit_, address,
                                                    "instruction limit of " + std::to_string(limit_) +
                                                        " reached at " + Where(address))),
           address);
      return;
    }
    // Outside the last executable section the code ran in, look the section up.
    if (address >= sections_begin_ && address < sections_end_ && address - exec_begin_ >= exec_size_) {
      const Region* s = FindSection(address);
      // The region around a section may be mapped executable as a whole, so the engine would not
      // object to this fetch.
      if (s != nullptr && !(s->perms & kExec)) {
        throw EmulationFault("instruction fetch from " + s->name + " (" + Permissions(s->perms) + ") at " +
                             Where(address));
      }
      if (s != nullptr) {
        exec_begin_ = s->base;
        exec_size_ = s->size;
      }
    }
    if (observer_) {
      observer_->OnInstruction(address);
      // If the processor was moved, the checks below would work on an instruction that is no
      // longer next.
      if (pending_ || pc() != address) return;  // ended, or the debugger moved the processor
    }
    // The mask works only if kSliceInstructions is a power of two; the callback then comes once
    // per that many instructions.
    if ((instructions_ & (kSliceInstructions - 1)) == 0 && on_slice) on_slice();
    // The keys are sorted, so comparing with the lowest and the highest spares most instructions
    // the search.
    if (!breaks_.empty() && address >= breaks_.begin()->first && address <= breaks_.rbegin()->first) {
      auto it = breaks_.find(address);
      if (it != breaks_.end()) it->second();
    }
    // The opcode bytes from the host memory behind the code (cached region:
    // the guest mostly stays in one); most instructions are done with at
    // their first byte.
    const Region* r = last_code_;
    // For an address below the region the unsigned difference wraps to a large value, so this one
    // comparison covers both ends.
    if (r == nullptr || address - r->base >= r->size) r = last_code_ = Find(address);
    if (r != nullptr && r->host != nullptr &&
        !(kWatchedFirstByte[r->host[address - r->base]] & (arch_ == Arch::X64 ? 2 : 1))) {
      return;
    }
    // Bytes that cannot be fetched stay zero and match none of the opcodes below.
    uint8_t op[8] = {0};
    size_t fetched = 0;
    if (r != nullptr && r->host != nullptr) {
      uint64_t offset = address - r->base;
      // Stops at the end of the region: with 3 bytes left, 3 are copied and nothing past the host
      // memory is read.
      fetched = static_cast<size_t>(std::min<uint64_t>(sizeof op, r->size - offset));
      std::memcpy(op, r->host + offset, fetched);
    } else if (uc_mem_read(uc_, address, op, sizeof op) == UC_ERR_OK) {
      fetched = sizeof op;
    } else if (uc_mem_read(uc_, address, op, 2) == UC_ERR_OK) {
      // Eight bytes can run past mapped memory where the instruction itself does not, and two are
      // enough for the opcodes tested here.
      fetched = 2;
    }
    if (UnservedSystemInstruction(op, fetched, arch_ == Arch::X64)) {
      throw EmulationFault("system instruction at " + Where(address) + " [" + Hex(op[0]) + " " + Hex(op[1]) + " " +
                           Hex(op[2]) + " ...], which the emulated processor does not serve");
    }
    // The displacement FE is -2, counted from the end of this two-byte jump, so it lands on itself
    // and would loop for ever. It is handled as a halt.
    if (op[0] == 0xEB && op[1] == 0xFE) {  // jmp to itself
      halted_ = true;
      uc_emu_stop(uc_);
    } else if (op[0] == 0xF4) {  // hlt
      halted_ = true;
      uc_emu_stop(uc_);
    } else if (op[0] == 0x0F && op[1] == 0x32) {  // rdmsr
      if (!rdmsr) throw EmulationFault("RDMSR at " + Where(address) + " and no MSRs served");
      uint64_t v = rdmsr((uint32_t)Reg(UC_X86_REG_ECX));
      bool wide = arch_ == Arch::X64;
      SetReg(wide ? UC_X86_REG_RAX : UC_X86_REG_EAX, v & 0xFFFFFFFFu);
      SetReg(wide ? UC_X86_REG_RDX : UC_X86_REG_EDX, v >> 32);
      // Both bytes are stepped over, so the engine does not execute the instruction on top of the
      // values set here.
      SetReg(PcReg(arch_), address + 2);
    } else if (op[0] == 0x0F && op[1] == 0xA2 && cpuid) {  // cpuid
      uint32_t out[4];
      cpuid((uint32_t)Reg(UC_X86_REG_EAX), out);
      bool wide = arch_ == Arch::X64;
      SetReg(wide ? UC_X86_REG_RAX : UC_X86_REG_EAX, out[0]);
      SetReg(wide ? UC_X86_REG_RBX : UC_X86_REG_EBX, out[1]);
      SetReg(wide ? UC_X86_REG_RCX : UC_X86_REG_ECX, out[2]);
      SetReg(wide ? UC_X86_REG_RDX : UC_X86_REG_EDX, out[3]);
      SetReg(PcReg(arch_), address + 2);
    }
  } catch (...) {
    Fail(std::current_exception(), address);
  }
}

bool Cpu::OnBadAccess(int type, uint64_t address, int size, int64_t) {
  try {
    Describe(type, address, size);
  } catch (...) {
    Fail(std::current_exception());
  }
  // False tells Unicorn that the access was not repaired, so it does not try again. Describe has
  // already recorded the failure.
  return false;
}

void Cpu::Describe(int type, uint64_t address, int size) {
  uint64_t at = pc();
  std::vector<uint8_t> bytes(8, 0);
  // The result is not checked: after a fetch from unmapped memory the bytes cannot be read, and
  // the message shows zeros.
  uc_mem_read(uc_, at, bytes.data(), bytes.size());
  std::ostringstream insn;
  for (uint8_t b : bytes) insn << sim::HexDigits(b, 2) << " ";
  std::string what;
  switch (type) {
    case UC_MEM_WRITE_PROT:
      if (const Region* section = FindSection(address)) {
        what = std::string(section->perms & kExec ? "store to code" : "store to read-only data") + " at " +
               Where(address) + " (" + section->name + ", " + Permissions(section->perms) + ")";
      } else {
        const Region* r = Find(address);
        what = "write to read-only memory (" + (r ? r->name : std::string("?")) + ") at " + Where(address);
      }
      break;
    case UC_MEM_READ_UNMAPPED: what = "read of unmapped memory at " + Hex(address); break;
    case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped memory at " + Hex(address); break;
    case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped memory at " + Hex(address); break;
    case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable memory at " + Where(address); break;
    default: what = "bad access at " + Hex(address); break;
  }
  const char* access = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_READ_PROT     ? "read"
                       : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write"
                       : type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? "fetch"
                                                                                     : "";
  // The fault is placed at the instruction that made the access; the address it touched travels in
  // the exception.
  Fail(std::make_exception_ptr(EmulationFault(what + " (" + std::to_string(size) + " bytes) by the instruction at " +
                                                  Where(at) + " [" + insn.str() + "...]",
                                              access, address, (unsigned)size)),
       at);
}

// The replay of a run that died in the emulator library ends cleanly here,
// before the instruction it died at, as a hang naming the cause.
RunLimit Cpu::ReplayStop(uint64_t address, uint64_t executed) {
  // Two flags for two readers: `reached` for ContainedStopReached in this process, `stopped` in
  // the shared page for the parent.
  stop_->reached = true;
  watch_->stopped = 1;
  uint64_t at = address + (uint64_t)(stop_->address_known ? stop_->offset : 0);
  return RunLimit(stop_->limit, stop_->value, at,
                  stop_->cause + " at " + Where(at) + " after " + std::to_string(executed) +
                      " instructions; the run was run again and stopped before that point");
}

void Cpu::Run(uint64_t begin, uint64_t until) {
  // A replay whose stop lies before the first instruction of this run (the
  // library died translating it) stops before the library sees it.
  if (watch_ != nullptr && stop_ != nullptr && watch_->instructions >= stop_->at) {
    // OnCode stops before the count gets to `at`, so this applies when `at` is 0, the first child
    // having died before any instruction was counted. It throws directly because no engine is
    // running yet.
    throw ReplayStop(begin, watch_->instructions);
  }
  // A trap service can start another run inside this one. The outer values are put back
  // afterwards, so the signal handler finds the engine that is really running.
  uc_struct* outer = g_running;
  int outer_pc = g_running_pc;
  uint32_t outer_emulating = watch_ ? watch_->emulating : 0;
  g_running_pc = PcReg(arch_);
  g_running = uc_;
  if (watch_) {
    watch_->emulating = 1;
    // Gives a death during the very first translation an address to be measured from.
    if (watch_->instructions == 0) watch_->address = begin;
  }
  // The two zeros mean no time limit and no instruction count; the limits are applied in OnCode.
  uc_err err = uc_emu_start(uc_, begin, until, 0, 0);
  g_running = outer;
  g_running_pc = outer_pc;
  if (watch_) watch_->emulating = outer_emulating;
  // Looked at before err, because a refused access also returns an error code and the stored
  // exception says more. It is cleared before the throw so that the next run does not fail on it.
  if (pending_) {
    std::exception_ptr e = pending_;
    pending_ = nullptr;
    std::rethrow_exception(e);
  }
  if (err != UC_ERR_OK) throw EmulationFault(std::string("emulation stopped: ") + uc_strerror(err) + " at " + Where(pc()));
}

uint64_t Cpu::Call(uint64_t function, const std::vector<uint64_t>& args) {
  if (depth_ >= kMaxCallDepth) {
    throw RunLimit("call depth", kMaxCallDepth, function,
                   "nested guest calls reached the depth limit of " + std::to_string(kMaxCallDepth) + " calling " +
                       Where(function));
  }
  if (depth_ == 0) fault_recorded_ = false;
  uc_context* saved = nullptr;
  // A nested call happens in the middle of a trap, whose registers are still needed to return to
  // the guest.
  if (depth_ > 0) {
    Check(uc_context_alloc(uc_, &saved), "context");
    uc_context_save(uc_, saved);
  }
  // A nested call starts 256 bytes below the interrupted stack pointer, clear of the running
  // frame. The outermost uses stack_top_, which must be set by then.
  uint64_t sp = depth_ > 0 ? Reg(SpReg(arch_)) - 256 : stack_top_;
  struct Restore {
    Cpu* cpu;
    uc_context* saved;
    // Runs on return and on exceptions alike, so the depth and the outer registers are restored
    // even when Run throws.
    ~Restore() {
      cpu->depth_--;
      if (saved) {
        uc_context_restore(cpu->uc_, saved);
        uc_context_free(saved);
      }
    }
  } restore{this, saved};
  depth_++;
  if (arch_ == Arch::Ia32) {
    sp &= ~uint64_t(15);
    // Pushed last to first, so that args[0] ends up right above the return address, where Arg
    // looks for it.
    for (size_t i = args.size(); i-- > 0;) {
      sp -= 4;
      Write32(sp, (uint32_t)args[i]);
    }
    sp -= 4;
    Write32(sp, (uint32_t)return_sentinel_);
    SetReg(UC_X86_REG_ESP, sp);
  } else {
    static const int regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    size_t stack_args = args.size() > 4 ? args.size() - 4 : 0;
    // Rounded up to an even number of slots to keep the alignment: one stack argument takes two
    // slots, two also take two.
    size_t padded = (stack_args + 1) & ~size_t(1);
    // [rsp] return address, [rsp+8] home area of four, [rsp+40] the fifth argument on;
    // rsp+8 is 16-byte aligned as at any call.
    sp = (sp & ~uint64_t(15)) - 32 - 8 * padded - 8;
    Write64(sp, return_sentinel_);
    for (size_t i = 0; i < stack_args; ++i) Write64(sp + 40 + 8 * i, args[4 + i]);
    for (size_t i = 0; i < args.size() && i < 4; ++i) SetReg(regs[i], args[i]);
    SetReg(UC_X86_REG_RSP, sp);
  }
  Run(function, return_sentinel_);
  // A halt stops the engine without an error, so Run returns normally and only this flag tells it
  // from a finished call.
  if (halted_) {
    if (on_halt) on_halt();
    throw EmulationFault("the guest halted at " + Where(pc()));
  }
  // Read before `restore` is destroyed, which would bring back the outer call's value in this
  // register.
  uint64_t result = Reg(arch_ == Arch::Ia32 ? UC_X86_REG_EAX : UC_X86_REG_RAX);
  return result;
}

}  // namespace emu
