// Address decoding, accounting and recording of the simulated machine.
#include "sim/hw/machine.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace sim {

namespace {
// Per thread, so machines running on different threads do not see each other. Null until a Scope
// is entered on this thread.
thread_local Machine* g_current = nullptr;

// Host bytes per element of a std::deque<T>: its share of a node (512 bytes
// of elements, the allocator's header) and of the node map.
template <typename T>
constexpr uint64_t DequeBytes() {
  // An element of 512 bytes or more gets a node of its own. For a 100-byte element a node holds 5,
  // so the share is (500 + 16 + 16 + 4) / 5 = 107 bytes; the added per_node - 1 rounds the
  // division up.
  constexpr uint64_t per_node = sizeof(T) < 512 ? 512 / sizeof(T) : 1;
  return (per_node * sizeof(T) + 16 + 16 + per_node - 1) / per_node;
}
// A POST code or software SMI as the records and the reports hold it: the
// list, its copy in the outcome, its JSON element and text.
constexpr uint64_t kPostCodeBytes = 64;
// A mark beyond its record: its phase, its timestamp and their JSON, text
// and page entries, worked out after the boot.
constexpr uint64_t kMarkOutputBytes = 1024;
// One entry of a std::map of small keys and values, with its allocation.
constexpr uint64_t kMapEntryBytes = 64;

// CPU time of the calling thread, so waiting or being descheduled costs a boot nothing. Two
// readings compare only on the same thread, so the clock must be started on the thread that runs
// the boot.
uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

}  // namespace

Machine* Machine::current() { return g_current; }
// Keeps the machine that was current, so scopes nest. They must end in reverse order, on the
// thread that opened them.
Machine::Scope::Scope(Machine& m) : previous_(g_current) { g_current = &m; }
Machine::Scope::~Scope() { g_current = previous_; }

// One byte for each of the 65536 ports, so any uint16_t indexes the array without a range check.
Machine::Machine() : ports_(0x10000, 0) { StartHostClock(); }

void Machine::StartHostClock() {
  work_ = 0;
  host_start_ns_ = ThreadCpuNs();
}

// Resets the work count before anything else, so that even without a limit the next call from
// Work() comes a full kWorkPerClockRead units later. A boot that has used exactly the limit goes
// on.
void Machine::CheckHostTime() {
  work_ = 0;
  if (host_time_limit_ns == 0) return;
  uint64_t spent = ThreadCpuNs() - host_start_ns_;
  if (spent <= host_time_limit_ns) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", (double)host_time_limit_ns / 1e9);
  throw BootAborted("host time", host_time_limit_ns,
                    std::string("host time limit of ") + seconds + " s reached (CPU time of this boot)");
}

void Machine::ClockBound(const std::string& what) {
  throw BootAborted("virtual clock", kClockLimitNs,
                    "virtual clock bound of " + std::to_string(kClockLimitNs) + " ns reached (" + what + " at " +
                        std::to_string(now_ns_) + " ns)");
}

// Capacity counts here, not length. A capacity of 15 or less costs nothing; a capacity of 30 gives
// 30 + 1 + 8 + 15 = 54, rounded down to 48.
uint64_t Machine::HeapBytes(const std::string& s) {
  // Past the inline buffer: the allocation and its header, in 16-byte steps.
  return s.capacity() > 15 ? (s.capacity() + 1 + 8 + 15) & ~15ull : 0;
}

RegisterFile& Machine::AddFunction(uint8_t bus, uint8_t device, uint8_t function) {
  if (bus != 0) throw std::logic_error("functions off bus 0 sit below a bridge (pci().AddBelow)");
  return pci_.AddRoot(device, function).regs;
}

RegisterFile* Machine::Function(uint8_t bus, uint8_t device, uint8_t function) {
  PciNode* n = bus == 0 ? pci_.Root(device, function) : pci_.Route(bus, device, function);
  return n ? &n->regs : nullptr;
}

bool Machine::Visible(uint8_t device, uint8_t function) {
  PciNode* n = pci_.Root(device, function);
  return n != nullptr && n->Answers();
}

// A call for any other bus changes nothing and reports nothing.
void Machine::RemoveFunction(uint8_t bus, uint8_t device, uint8_t function) {
  if (bus == 0) pci_.RemoveRoot(device, function);
}

namespace {
// A window is decoded while its base's enable bit is set and the base's
// upper dword is 0 (the window lies below 4 GB).
std::optional<uint32_t> WindowBase(RegisterFile* hostBridge, Reg<uint32_t> reg) {
  if (hostBridge == nullptr) return std::nullopt;
  uint32_t v = hostBridge->Peek(reg);
  if ((v & kWindowEnable) == 0 || hostBridge->Peek(reg.offset + 4) != 0) return std::nullopt;
  // Only the enable bit is removed; any other low bits set in the register stay part of the base.
  return v & ~kWindowEnable;
}
}  // namespace

std::optional<uint32_t> Machine::MchBase() { return WindowBase(Function(0, 0, 0), kHostBridgeMchBar); }
std::optional<uint32_t> Machine::DmiBase() { return WindowBase(Function(0, 0, 0), kHostBridgeDmiBar); }
std::optional<uint32_t> Machine::AuxBase() { return WindowBase(Function(0, 0, 0), kHostBridgeAuxBar); }

// Every decoded access passes through here, so the bases are kept until the topology, the host
// bridge's registers or the hub base change. The generation is compared before the kept host
// bridge pointer is followed, since a pointer from an older topology may no longer be valid.
const Machine::Windows& Machine::CurrentWindows() {
  Windows& w = windows_;
  if (w.topology == pci_.generation() && w.hub_base == hub_base_ &&
      (w.host_bridge == nullptr || w.host_bridge->version() == w.host_bridge_version)) {
    return w;
  }
  RegisterFile* hostBridge = Function(0, 0, 0);
  w.topology = pci_.generation();
  w.host_bridge = hostBridge;
  w.host_bridge_version = hostBridge ? hostBridge->version() : 0;
  w.hub_base = hub_base_;
  w.mch = WindowBase(hostBridge, kHostBridgeMchBar);
  w.dmi = WindowBase(hostBridge, kHostBridgeDmiBar);
  w.aux = WindowBase(hostBridge, kHostBridgeAuxBar);
  return w;
}

// Finds what claims an address: first the flash, then the register windows, then configuration
// space. Target and offset are set on every path. A null result with Target::Config means that no
// function answered, and with Target::None that nothing decodes the address. `write` is handed to
// the routing, so a caller that only wants to look must leave it false.
RegisterFile* Machine::Decode(uint32_t address, uint32_t* offset, Target* target, PciNode** node, bool write) {
  if (node) *node = nullptr;
  if (address >= kFlashBase) {
    *target = Target::None;
    *offset = address - kFlashBase;
    return nullptr;
  }
  const Windows& w = CurrentWindows();
  // Compares the distance from the base instead of base + size, which could wrap past 4 GB for a
  // window placed near the top.
  auto in = [address](const std::optional<uint32_t>& base, uint32_t size) {
    return base && address >= *base && address - *base < size;
  };
  RegisterFile* file = nullptr;
  uint32_t base = 0;
  // Where windows overlap, the first match wins: mch, dmi, aux, then hub.
  if (in(w.mch, kMchWindowSize)) {
    file = &mch_, *target = Target::Mch, base = *w.mch;
  } else if (in(w.dmi, kDmiWindowSize)) {
    file = &dmi_, *target = Target::Dmi, base = *w.dmi;
  } else if (in(w.aux, kAuxWindowSize)) {
    file = &aux_, *target = Target::Aux, base = *w.aux;
  } else if (w.hub_base && address >= w.hub_base && address - w.hub_base < kHubWindowSize) {
    // A hub base of 0 means that there is no hub window.
    file = &hub_, *target = Target::Hub, base = w.hub_base;
  }
  if (file) {
    *offset = address - base;
    return file;
  }
  // The register windows sit inside the top of the 128 MB configuration
  // window (buses 0x6c..0x6f there are never used) and take precedence.
  if (address >= kConfigBase) {
    // No upper bound is tested, because the window runs to the top of the address space and the
    // flash there has been dealt with above.
    ConfigAddressParts at = DecodeConfigAddress(address);
    *target = Target::Config;
    *offset = at.reg;
    PciNode* n = pci_.Route(at.bus, at.device, at.function, write);
    if (node) *node = n;
    return n ? &n->regs : nullptr;
  }
  *target = Target::None;
  *offset = address;
  return nullptr;
}

TraceEvent::Where Machine::WhereOf(Target target) {
  using W = TraceEvent::Where;
  switch (target) {
    case Target::Config: return W::Config;
    case Target::Mch: return W::Mch;
    case Target::Dmi: return W::Dmi;
    case Target::Aux: return W::Aux;
    case Target::Hub: return W::Hub;
    case Target::None: return W::Unclaimed;
  }
  return W::None;
}

// Fills in a read event that is never recorded and lets the trace word it, so descriptions match
// the trace's own. The decode is a read, so no bus number is captured.
std::string Machine::Describe(uint32_t address) {
  uint32_t offset;
  Target target;
  PciNode* node;
  Decode(address, &offset, &target, &node);
  TraceEvent e{TraceEvent::Kind::Read};
  e.address = address;
  e.where = WhereOf(target);
  e.where_offset = offset;
  // Off bus 0, the board's name of the function the bridges led to.
  if (target == Target::Config && node && node->parent) e.note = Trace::ConfigLocation(address) + " = " + node->path;
  return Trace::Note(e);
}

void Machine::RecordAccess(TraceEvent::Kind kind, unsigned width, uint32_t address, uint32_t value,
                           TraceEvent::Where where, uint32_t where_offset, const PciNode* node) {
  if (!trace_enabled) return;
  TraceEvent e{kind};
  e.width = (uint8_t)width;
  e.address = address;
  e.value = value;
  e.where = where;
  e.where_offset = where_offset;
  // Off bus 0, the board's name of the function the bridges led to.
  if (where == TraceEvent::Where::Config && node && node->parent) {
    e.note = Trace::ConfigLocation(address) + " = " + node->path;
  }
  e.node = node ? node->id : 0;
  Record(std::move(e));
}

// Looks up the bus, device and function in the address itself, whether or not a function is there.
// B0:D1:F0 is 1 << 3 = 0x08 in the set. The empty test spares the decoding on a machine without
// failed functions.
bool Machine::FailedFunction(uint32_t address, Target target) const {
  if (target != Target::Config || all_ones.empty()) return false;
  ConfigAddressParts at = DecodeConfigAddress(address);
  return all_ones.count(Bdf(at.bus, at.device, at.function)) != 0;
}

// Bounds are checked first, then the access is decoded, made, timed and traced, and last it is
// counted towards a poll. Flash reads return before all but the host work count, so fetching from
// flash between two reads of a register does not break up a poll.
uint32_t Machine::Read(uint32_t address, unsigned width) {
  Work();
  if (address >= kFlashBase) {  // plain memory: untimed
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      // Bytes are put together lowest first: 0x12, 0x34 read as 0x3412. Past the end of the image,
      // or with no image loaded, each byte is 0xFF.
      uint32_t at = address - kFlashBase + i;
      value |= (uint32_t)(at < flash_.size() ? flash_[at] : 0xFF) << (8 * i);
    }
    return value;
  }
  // Only tests the bound, before the register is touched; the clock itself moves further down,
  // once the read is made.
  Advance(timing.mmio_read_ns);
  uint32_t offset;
  Target target;
  PciNode* node;
  RegisterFile* file = Decode(address, &offset, &target, &node);
  // Width 4 is set apart because shifting a 32-bit value by 32 is undefined. Width 2 gives 0xFFFF.
  uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  // The file is dropped but the node is kept, so the trace still names the function that failed.
  if (FailedFunction(address, target)) {
    file = nullptr;
    ConfigAddressParts at = DecodeConfigAddress(address);
    auto [it, added] = all_ones_reads_.try_emplace(Bdf(at.bus, at.device, at.function), 0);
    if (added) Charge(kMapEntryBytes);
    ++it->second;
  }
  uint32_t value = file ? file->Read(offset, width) : mask;  // nothing there reads all ones
  // Advanced before recording, so a read is stamped with the time it completes, while a write is
  // stamped with the time it is issued.
  now_ns_ += timing.mmio_read_ns;
  RecordAccess(TraceEvent::Kind::Read, width, address, value, WhereOf(target), offset, node);
  NotePoll(address, width, value);
  return value;
}

void Machine::Write(uint32_t address, unsigned width, uint32_t value) {
  Work();
  if (address >= kFlashBase) {
    char where[64];
    std::snprintf(where, sizeof where, "flash+0x%x (%u bytes)", address - kFlashBase, width);
    throw FlashWriteFault(std::string("write to read-only memory (flash) at ") + where, address, width);
  }
  // Any write ends the run of identical reads, so a loop that writes between its reads never
  // counts as a poll.
  ClosePoll();
  Advance(timing.mmio_write_ns);
  uint32_t offset;
  Target target;
  PciNode* node;
  RegisterFile* file = Decode(address, &offset, &target, &node, true);
  RecordAccess(TraceEvent::Kind::Write, width, address, value, WhereOf(target), offset, node);
  now_ns_ += timing.mmio_write_ns;
  // Dropped only now, so a write that reaches nothing still takes its time and appears in the
  // trace.
  if (file == nullptr || FailedFunction(address, target)) return;
  // The write has let the function capture its bus number (Decode); Vendor
  // and Device ID are read-only.
  if (node && offset < 4) return;
  // Register windows leave node null, so the first four bytes of a window can be written, unlike
  // those of a function.
  file->Write(offset, width, value);
}

// Neither timed nor traced. Port numbers wrap: a 2-byte access at 0xFFFF takes its high byte from
// port 0.
uint32_t Machine::IoPeek(uint16_t port, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= (uint32_t)ports_[(uint16_t)(port + i)] << (8 * i);
  return v;
}

// Takes the value before the width, the reverse of IoWrite; swapped arguments would still compile.
void Machine::IoPoke(uint16_t port, uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) ports_[(uint16_t)(port + i)] = (uint8_t)(value >> (8 * i));
}

// Port reads close a poll and never open one. A loop on a port is ended by the virtual clock, the
// record budget or the host time limit instead.
uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  Work();
  ClosePoll();
  Advance(timing.io_ns);
  uint32_t value = IoPeek(port, width);
  now_ns_ += timing.io_ns;
  RecordAccess(TraceEvent::Kind::In, width, port, value, TraceEvent::Where::None);
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  Work();
  ClosePoll();
  Advance(timing.io_ns);
  now_ns_ += timing.io_ns;
  bool post = port == kPostCodePort80 || port == kPostCodePort84;
  RecordAccess(TraceEvent::Kind::Out, width, port, value,
               port == kApmControlPort ? TraceEvent::Where::Smi
               : post                  ? TraceEvent::Where::PostCode
                                       : TraceEvent::Where::None);
  // Charged before the lists grow, so the write that passes the budget is not added to them.
  if (post || port == kApmControlPort) Charge(kPostCodeBytes);
  if (port == kPostCodePort80) post80_.push_back(value);
  if (port == kPostCodePort84) post84_.push_back(value);
  // Only a one-byte write counts as a software SMI; wider ones just land in the port bytes.
  if (port == kApmControlPort && width == 1) smis_.push_back((uint8_t)value);
  IoPoke(port, value, width);
}

void Machine::Cpuid(uint32_t leaf, uint32_t regs[4]) {
  Work();
  ClosePoll();
  // Leaf 1 is the only one with contents; the others return four zeros.
  for (int i = 0; i < 4; ++i) regs[i] = leaf == 1 ? cpu.leaf1[i] : 0;
  if (trace_enabled) {
    TraceEvent e{TraceEvent::Kind::Cpuid};
    e.address = leaf;
    for (int i = 0; i < 4; ++i) e.regs[i] = regs[i];
    Record(std::move(e));
  }
}

uint64_t Machine::ReadMsr(uint32_t index) {
  Work();
  ClosePoll();
  auto it = cpu.msrs.find(index);
  // An MSR the board did not set reads 0 and raises no fault.
  uint64_t value = it == cpu.msrs.end() ? 0 : it->second;
  if (trace_enabled) {
    TraceEvent e{TraceEvent::Kind::Rdmsr};
    e.address = index;
    e.value = value;
    Record(std::move(e));
  }
  return value;
}

// The time left is divided down to microseconds rather than the stall multiplied up, so a huge
// argument cannot overflow. From time 0 the longest stall accepted is 9007199254740 us. The event
// is recorded before the clock moves and so carries the time the stall began.
void Machine::Stall(uint64_t microseconds) {
  Work();
  ClosePoll();
  // The clock stops at its bound: a stall past it ends the boot there.
  if (microseconds > (kClockLimitNs - std::min(now_ns_, kClockLimitNs)) / 1000) {
    ClockBound("a stall of " + std::to_string(microseconds) + " us");
  }
  if (trace_enabled) {
    TraceEvent e{TraceEvent::Kind::Stall};
    e.value = microseconds;
    Record(std::move(e));
  }
  now_ns_ += microseconds * 1000;
  stalled_us_ += microseconds;
}

void Machine::Charge(uint64_t bytes) {
  charged_ += bytes;
  // Reaching the budget exactly is allowed; the first byte beyond it ends the boot.
  if (charged_ <= record_budget) return;
  throw BootAborted("record budget", record_budget,
                    "record budget of " + std::to_string(record_budget >> 20) +
                        " MiB reached (trace events and records of this boot)");
}

// The one place that sets an event's time, overwriting whatever the caller put there. The charge
// comes first: the strings are still intact, and an event that passes the budget is never stored.
void Machine::Record(TraceEvent&& event) {
  Charge(DequeBytes<TraceEvent>() + HeapBytes(event.text) + HeapBytes(event.note));
  event.time_ns = now_ns_;
  trace.Add(std::move(event));
}

// The poll is closed even with tracing off, so whether a boot counts as hung does not depend on
// the trace.
void Machine::RecordPei(const std::string& text) {
  Work();
  ClosePoll();
  TraceEvent e{TraceEvent::Kind::Pei};
  e.text = text;
  if (trace_enabled) Record(std::move(e));
}

void Machine::RecordCall(const std::string& name) {
  Work();
  ClosePoll();
  TraceEvent e{TraceEvent::Kind::Call};
  e.text = name;
  if (trace_enabled) Record(std::move(e));
}

void Machine::AddMark(const std::string& name, bool begin) {
  Work();
  ClosePoll();
  size_t before = trace.size();
  TraceEvent e{TraceEvent::Kind::Mark};
  e.text = (begin ? "begin " : "end ") + name;
  if (trace_enabled) Record(std::move(e));
  uint64_t host = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // With 10 events in the trace, a begin mark becomes event 10 and stores 11. After two accesses,
  // the end mark stores 13, its own index, so the phase spans events 11 and 12. With tracing off
  // no event is added and both counts are the same.
  Mark mark{name, begin, now_ns_, begin ? trace.size() : before, host, std::nullopt};
  Charge(DequeBytes<Mark>() + HeapBytes(mark.name) + kMarkOutputBytes);
  if (!begin) {
    // marks_.size() is the index this mark is about to get, so this must run before the push
    // below. A repeated name is pointed at its newest end.
    auto [it, added] = last_end_.try_emplace(name, marks_.size());
    if (added) Charge(kMapEntryBytes + sizeof(*it) + HeapBytes(name));
    it->second = marks_.size();
  }
  marks_.push_back(std::move(mark));
}

// A name with no end mark yet is ignored, so the status must be given after AddMark has closed the
// phase.
void Machine::SetMarkStatus(const std::string& name, uint64_t status) {
  Work();
  auto it = last_end_.find(name);
  if (it != last_end_.end()) marks_[it->second].status = status;
}

// Closes the poll first, so a long run just before the halt is still listed as stuck.
void Machine::Halt() {
  ClosePoll();
  if (trace_enabled) Record(TraceEvent{TraceEvent::Kind::Halt});
  throw BootAborted(BootAborted::Why::Halt, "halt");
}

// A run is the same address, width and value read again and again. If 1500 equal reads are
// followed by a new value from that register, the run is forgotten; if they are followed by a read
// of another register, it is filed as stuck with 1500 reads.
void Machine::NotePoll(uint32_t address, unsigned width, uint32_t value) {
  if (poll_.open && poll_.address == address && poll_.width == width && poll_.value == value) {
    if (++poll_.reads == kAbortPollReads) {
      // Files the run before throwing, so the poll that ended the boot is among the stuck ones.
      ClosePoll();
      throw BootAborted(BootAborted::Why::Hang, "poll never ended at " + Describe(address));
    }
    return;
  }
  // The register the poll watched finally read something else: the poll
  // ended as it should, however long it took.
  if (poll_.open && poll_.address == address && poll_.width == width) poll_.open = false;
  // Does nothing if the line above has just cleared the run; otherwise it files or drops the old
  // one. The new run starts at 1 because this read counts.
  ClosePoll();
  poll_ = {true, address, width, value, 1};
}

void Machine::ClosePoll() {
  if (poll_.open && poll_.reads >= kStuckPollReads) {
    // Cleared before the charge, which may throw, so the same run cannot be charged or filed a
    // second time.
    poll_.open = false;
    Charge(sizeof(StuckPoll) + 64);
    stuck_.push_back({poll_.address, Describe(poll_.address), poll_.reads});
  }
  poll_.open = false;
}

// Adds the open run to a copy without closing it, so asking in the middle of a boot does not
// disturb the count. The cast is needed because Describe may refresh the kept window bases.
std::vector<StuckPoll> Machine::StuckPolls() const {
  std::vector<StuckPoll> out = stuck_;
  if (poll_.open && poll_.reads >= kStuckPollReads) {
    out.push_back({poll_.address, const_cast<Machine*>(this)->Describe(poll_.address), poll_.reads});
  }
  return out;
}

}  // namespace sim
