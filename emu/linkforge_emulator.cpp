// LinkForge on the emulated IA-32 processor.
#include "emu/linkforge_emulator.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include "emu/file_io.h"
#include "emu/fv.h"
#include "emu/image_files.h"
#include "linkforge/core/phases.h"
#include "linkforge/core/policy.h"
#include "linkforge/dmi/dmi_ppis.h"
#include "sim/files/hex.h"
#include "sim/pei/low_memory.h"

namespace emu {
namespace {

static_assert(sim::SameGuid(kAgentPolicyGuid, linkforge::kAgentPolicyGuid),
              "the dispatcher's policy GUID is the module's");

using sim::Hex;

constexpr uint8_t kErasedByte = 0xFF;
constexpr uint8_t kStackPattern = 0xA5;
constexpr unsigned kServiceSlots = 40;  // the PI table has fewer; the rest trap too
constexpr unsigned kMaxDescriptors = 64;

// Guest (32-bit) status from the host's 64-bit one, and back.
uint32_t GuestStatus(EFI_STATUS s) { return EFI_ERROR(s) ? (uint32_t)(0x80000000u | (s & 0x7FFFFFFF)) : (uint32_t)s; }
EFI_STATUS HostStatus(uint32_t s) { return (s & 0x80000000u) ? (EFI_ERROR_BIT | (s & 0x7FFFFFFF)) : s; }

struct Mapping {
  void* p = nullptr;
  size_t size = 0;
  explicit Mapping(size_t n) : size(n) {
    p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) throw EmulationFault("cannot map emulator memory below 2 GiB");
  }
  ~Mapping() { munmap(p, size); }
  uint8_t* bytes() { return static_cast<uint8_t*>(p); }
};

// Notify descriptors the guest registered, by the host copy's address.
struct NotifyBinding {
  LinkForgeEmulator::Impl* impl;
  uint32_t guest_descriptor;
  uint32_t guest_function;
};
std::map<const void*, NotifyBinding>& Bindings() {
  static std::map<const void*, NotifyBinding> b;
  return b;
}

}  // namespace

// What lasts from boot to boot: the processor with the image's flash, the
// register window and the trap page mapped, and the code it translated.
struct LinkForgeProcessor::State {
  const LinkForgeImage& image;
  std::vector<uint8_t> flash;
  Cpu cpu;
  sim::Machine* machine = nullptr;  // of the boot running now

  State(const LinkForgeImage& img, uint64_t limit, bool count_blocks)
      : image(img), flash(img.flash), cpu(Cpu::Arch::Ia32, limit) {
    if (count_blocks) cpu.CountBlocks(img.image_address, (uint64_t)img.image_address + img.pe.size_of_image - 1);
    cpu.Map(kFlashBase, flash.data(), flash.size(), Cpu::kRead | Cpu::kExec, "flash");
    cpu.MapMmio(kRegistersBase, kFlashBase - kRegistersBase,
                [this](uint64_t a, unsigned size) -> uint64_t { return Board().Read((uint32_t)a, size); },
                [this](uint64_t a, unsigned size, uint64_t v) { Board().Write((uint32_t)a, size, (uint32_t)v); });
    cpu.Name(img.image_address, (uint64_t)img.image_address + img.pe.size_of_image, "LinkForge");
    // Flash is read + execute by the page; the image's sections share pages
    // (32-byte aligned, executed in place), so its headers and data are
    // kept from executing by the code hook, and a store names the section.
    uint64_t base = img.image_address;
    cpu.Section(base, base + std::min(img.pe.size_of_headers, img.pe.size_of_image), "LinkForge headers", Cpu::kRead);
    for (const auto& s : img.pe.sections) {
      uint64_t size = std::min<uint64_t>(std::max(s.virtual_size, s.raw_size), img.pe.size_of_image);
      if (size == 0 || s.virtual_address >= img.pe.size_of_image) continue;
      size = std::min<uint64_t>(size, img.pe.size_of_image - s.virtual_address);
      cpu.Section(base + s.virtual_address, base + s.virtual_address + size, "LinkForge " + s.name,
                  (s.characteristics & kSectionExecute) ? Cpu::kRead | Cpu::kExec : Cpu::kRead);
    }
    cpu.Keep();
  }
  sim::Machine& Board() {
    if (machine == nullptr) throw EmulationFault("register access with no boot running");
    return *machine;
  }
};

LinkForgeProcessor::LinkForgeProcessor(const LinkForgeImage& image, uint64_t instruction_limit, bool count_blocks)
    : state_(std::make_unique<State>(image, instruction_limit, count_blocks)) {}
LinkForgeProcessor::~LinkForgeProcessor() = default;

ImageBlocks LinkForgeProcessor::blocks() const {
  ImageBlocks out;
  for (const auto& [address, block] : state_->cpu.blocks()) {
    out[(uint32_t)(address - state_->image.image_address)] = block;
  }
  return out;
}

struct LinkForgeEmulator::Impl {
  std::unique_ptr<LinkForgeProcessor> owned;  // when the boot brought no processor
  LinkForgeProcessor::State& processor;
  const LinkForgeImage& image;
  sim::Machine& machine;
  sim::PeiCore& pei;
  Cpu& cpu;
  Mapping stack{kCarStackSize};
  sim::LowMemory arena{1u << 20};  // guest layout: services table, IDT, PPI mirrors
  uint32_t services_cell = 0;      // EFI_PEI_SERVICES ** of the guest
  // The core's table, in its own memory: the guest never reaches it.
  const EFI_PEI_SERVICES** host_ps;
  // Host copies of what the guest handed over; addresses must stay put.
  std::deque<EFI_GUID> guids;
  std::deque<std::vector<EFI_PEI_PPI_DESCRIPTOR>> ppi_lists;
  std::deque<std::vector<EFI_PEI_NOTIFY_DESCRIPTOR>> notify_lists;
  std::map<const void*, uint32_t> guest_descriptor_of;  // host copy -> guest descriptor
  std::map<uint32_t, const void*> host_descriptor_of;   // guest descriptor -> its host copy installed last
  // Platform PPIs with functions get a guest-layout copy whose functions trap.
  std::map<const void*, uint32_t> mirror_of;             // host PPI -> guest mirror
  std::map<uint32_t, const void*> host_of;               // guest mirror -> host PPI

  Impl(std::unique_ptr<LinkForgeProcessor> own, LinkForgeProcessor::State& proc, sim::Machine& m, sim::PeiCore& p)
      : owned(std::move(own)), processor(proc), image(proc.image), machine(m), pei(p), cpu(proc.cpu),
        host_ps(p.services()) {
    cpu.Rewind();  // whatever an earlier boot left mapped
    processor.machine = &machine;
    machine.LoadFlash(processor.flash);  // what the host side of the machine reads there too
    cpu.MapIdentity(pei.memory().base(), pei.memory().size(), Cpu::kRead | Cpu::kWrite, "pei-ram");
    cpu.MapIdentity(arena.base(), arena.size(), Cpu::kRead | Cpu::kWrite, "core-ram");
    std::memset(stack.p, kStackPattern, stack.size);
    cpu.MapIdentity(stack.p, stack.size, Cpu::kRead | Cpu::kWrite, "stack");
    cpu.set_stack((uint64_t)(uintptr_t)stack.bytes() + stack.size - 16);

    cpu.io_in = [this](uint16_t port, unsigned size) { return machine.IoRead(port, size); };
    cpu.io_out = [this](uint16_t port, unsigned size, uint32_t v) { machine.IoWrite(port, size, v); };
    cpu.cpuid = [this](uint32_t leaf, uint32_t out[4]) { machine.Cpuid(leaf, out); };
    cpu.rdmsr = [this](uint32_t index) { return machine.ReadMsr(index); };
    cpu.on_halt = [this] { machine.Halt(); };
    cpu.on_slice = [this] { machine.CheckHostTime(); };
    if (image.phase_marker_rva) {
      cpu.Break(image.image_address + *image.phase_marker_rva, [this] {
        machine.AddMark(linkforge::PhaseName((UINT32)cpu.Arg(0)), (cpu.Arg(1) & 0xFF) != 0);
      });
    }
    if (image.phase_status_rva) {
      cpu.Break(image.image_address + *image.phase_status_rva, [this] {
        machine.SetMarkStatus(linkforge::PhaseName((UINT32)cpu.Arg(0)), HostStatus((uint32_t)cpu.Arg(1)));
      });
    }
    BuildServices();
  }

  ~Impl() {
    // This boot's memory goes with it: out of the processor first.
    cpu.Rewind();
    processor.machine = nullptr;
    for (auto it = Bindings().begin(); it != Bindings().end();) {
      it = it->second.impl == this ? Bindings().erase(it) : std::next(it);
    }
  }

  uint32_t Guest(const void* p) {
    uint64_t a = (uint64_t)(uintptr_t)p;
    if (a > 0xFFFFFFFFull) throw EmulationFault("host pointer " + Hex(a) + " has no 32-bit guest address");
    return (uint32_t)a;
  }
  template <typename T>
  T* Arena(size_t extra = 0) {
    return static_cast<T*>(arena.Allocate(sizeof(T) + extra, 8));
  }
  // What the guest passes is checked before the host reads or writes it.
  bool Readable(uint32_t at, uint64_t size) const { return cpu.Mapped(at, size, Cpu::kRead); }
  bool Writable(uint32_t at, uint64_t size) const { return cpu.Mapped(at, size, Cpu::kWrite); }
  // An optional output: absent, or 4 writable bytes.
  bool OptionalOut(uint32_t at) const { return at == 0 || Writable(at, 4); }

  EFI_GUID ReadGuid(uint32_t at) {
    EFI_GUID g;
    auto b = cpu.Read(at, 16);
    std::memcpy(&g, b.data(), 16);
    return g;
  }
  const EFI_GUID* KeepGuid(uint32_t at) {
    machine.Charge(sizeof(EFI_GUID));
    guids.push_back(ReadGuid(at));
    return &guids.back();
  }

  // A run that reached a bound is a hang of the boot that names the bound
  // and the guest address; so is a budget of the model the guest ran out.
  template <typename F>
  auto Guarded(F&& run) -> decltype(run()) {
    try {
      return run();
    } catch (const RunLimit& e) {
      sim::BootAborted a(e.limit, e.value, e.what());
      a.address = e.address;
      a.where = cpu.Where(e.address);
      throw a;
    } catch (const sim::BootAborted& e) {
      if (e.limit.empty() || e.address) throw;
      uint64_t at = cpu.fault_address();
      sim::BootAborted a(e.limit, e.limit_value, std::string(e.what()) + " at " + cpu.Where(at));
      a.address = at;
      a.where = cpu.Where(at);
      throw a;
    } catch (const EmulationFault& e) {
      // What the processor faulted on ends the boot as the board's faults
      // do: reported, with what the boot did until then.
      std::optional<uint64_t> address;
      if (!e.access.empty()) address = e.access_address;
      throw sim::ModelFault(e.what(), e.access, address, e.access_width);
    }
  }

  // ---- PPI pointers across the boundary ----
  uint32_t ToGuestPpi(const void* host) {
    if (host == nullptr) return 0;
    auto it = mirror_of.find(host);
    return it != mirror_of.end() ? it->second : Guest(host);
  }
  void* ToHostPpi(uint32_t guest) {
    auto it = host_of.find(guest);
    return it != host_of.end() ? const_cast<void*>(it->second) : (void*)(uintptr_t)guest;
  }
  // Guest-layout copies of the platform PPIs that hold functions. Only a PPI
  // the platform itself installed under that GUID is taken for a host
  // structure: a pointer the guest installed is the guest's own value.
  void MirrorPpi(const EFI_GUID& guid, void* host) {
    if (host == nullptr || mirror_of.count(host) || !pei.IsPlatformPpi(guid, host)) return;
    auto same = [&](const EFI_GUID& g) { return std::memcmp(&g, &guid, 16) == 0; };
    uint32_t mirror = 0;
    if (same(kEfiPeiStallPpiGuid)) {
      auto* h = static_cast<EFI_PEI_STALL_PPI*>(host);
      auto* m = static_cast<uint32_t*>(arena.Allocate(8, 8));
      m[0] = (uint32_t)h->Resolution;
      m[1] = (uint32_t)cpu.AddTrap("Stall", [this, h] {
        return GuestStatus(h->Stall(host_ps, h, cpu.Arg(2)));
      });
      mirror = Guest(m);
    } else if (same(kEfiPeiReadOnlyVariablePpiGuid)) {
      auto* h = static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI*>(host);
      auto* m = static_cast<uint32_t*>(arena.Allocate(8, 8));
      m[0] = (uint32_t)cpu.AddTrap("GetVariable", [this, h] { return GetVariable(h); });
      m[1] = (uint32_t)cpu.AddTrap("GetNextVariableName", [this, h] { return GetNextVariableName(h); });
      mirror = Guest(m);
    } else if (same(linkforge::kHubDmiPpiGuid)) {
      auto* h = static_cast<linkforge::HubDmiPpi*>(host);
      auto* m = static_cast<uint32_t*>(arena.Allocate(12, 8));
      m[0] = (uint32_t)h->Revision;
      m[1] = (uint32_t)cpu.AddTrap("HubVcSetup", [this, h] { return GuestStatus(h->HubVcSetup(host_ps)); });
      m[2] = (uint32_t)cpu.AddTrap("HubGen2Setup", [this, h] { return GuestStatus(h->HubGen2Setup(host_ps)); });
      mirror = Guest(m);
    }
    // Every other platform PPI is plain data of fixed width (the policy with
    // its 32-bit pointers, DmiTcVcPpi, HubWindowPpi): the guest reads it in place.
    if (mirror) {
      mirror_of[host] = mirror;
      host_of[mirror] = host;
    }
  }

  // ---- The services table ----
  void BuildServices() {
    auto* table = static_cast<uint32_t*>(arena.Allocate(24 + 4 * kServiceSlots, 8));
    uint64_t signature = 0x5652455320494550ull;  // "PEI SERV"
    std::memcpy(table, &signature, 8);
    table[3] = 24 + 4 * kServiceSlots;  // header size
    for (unsigned slot = 0; slot < kServiceSlots; ++slot) {
      unsigned offset = 24 + 4 * slot;
      table[offset / 4] = (uint32_t)cpu.AddTrap("PEI service +" + std::to_string(offset), [offset]() -> uint64_t {
        throw EmulationFault("the module called the PEI service at table offset " + std::to_string(offset) +
                             ", which the emulated core does not serve");
      });
    }
    auto serve = [&](unsigned offset, const char* name, Cpu::Serve fn) {
      table[offset / 4] = (uint32_t)cpu.AddTrap(name, std::move(fn));
    };
    serve(24, "InstallPpi", [this] { return InstallPpi(); });
    serve(28, "ReInstallPpi", [this] { return ReInstallPpi(); });
    serve(32, "LocatePpi", [this] { return LocatePpi(); });
    serve(36, "NotifyPpi", [this] { return NotifyPpi(); });
    serve(40, "GetBootMode", [this] { return GetBootMode(); });
    serve(44, "SetBootMode", [this] {
      return GuestStatus((*host_ps)->SetBootMode(host_ps, (EFI_BOOT_MODE)cpu.Arg(1)));
    });
    serve(48, "GetHobList", [this] { return GetHobList(); });
    serve(52, "CreateHob", [this] { return CreateHob(); });
    serve(76, "AllocatePool", [this] { return AllocatePool(); });

    auto* cell = Arena<uint32_t>();
    *cell = Guest(table);
    services_cell = Guest(cell);
    // The IDT, with the services pointer in the 32-bit word below its base.
    auto* idt = static_cast<uint8_t*>(arena.Allocate(8 + 256 * 8, 8)) + 8;
    uint32_t ps = services_cell;
    std::memcpy(idt - 4, &ps, 4);
    cpu.SetIdt(Guest(idt), 256 * 8 - 1);
  }

  // One 12-byte descriptor {Flags, Guid, Ppi or Notify} into a host copy; a
  // descriptor or GUID outside the guest's memory is EFI_INVALID_PARAMETER.
  // A missing GUID stays null for the core to refuse.
  template <typename D>
  EFI_STATUS ReadDescriptor(uint32_t at, D* d) {
    if (!Readable(at, 12)) return EFI_INVALID_PARAMETER;
    *d = D{};
    d->Flags = cpu.Read32(at);
    uint32_t guid = cpu.Read32(at + 4);
    if (guid != 0 && !Readable(guid, 16)) return EFI_INVALID_PARAMETER;
    d->Guid = guid ? KeepGuid(guid) : nullptr;
    uint32_t third = cpu.Read32(at + 8);
    if constexpr (std::is_same_v<D, EFI_PEI_PPI_DESCRIPTOR>) {
      d->Ppi = ToHostPpi(third);
    } else {
      d->Notify = third ? NotifyThunk : nullptr;
    }
    return EFI_SUCCESS;
  }
  // A list up to its end-of-list flag (kMaxDescriptors at most).
  template <typename D>
  EFI_STATUS ReadDescriptors(uint32_t list, std::vector<D>* out) {
    for (unsigned i = 0; i < kMaxDescriptors; ++i) {
      D d;
      if (EFI_STATUS s = ReadDescriptor(list + 12 * i, &d); EFI_ERROR(s)) return s;
      out->push_back(d);
      if (d.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
        machine.Charge(out->size() * (sizeof(D) + 64));
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  uint64_t InstallPpi() {
    uint32_t list = (uint32_t)cpu.Arg(1);
    if (list == 0) return GuestStatus((*host_ps)->InstallPpi(host_ps, nullptr));
    std::vector<EFI_PEI_PPI_DESCRIPTOR> l;
    if (EFI_STATUS s = ReadDescriptors(list, &l); EFI_ERROR(s)) return GuestStatus(s);
    ppi_lists.push_back(std::move(l));
    auto& kept = ppi_lists.back();
    std::vector<std::pair<uint32_t, const void*>> replaced;
    for (size_t i = 0; i < kept.size(); ++i) {
      uint32_t guest = list + 12 * (uint32_t)i;
      guest_descriptor_of[&kept[i]] = guest;
      auto [it, added] = host_descriptor_of.try_emplace(guest, &kept[i]);
      replaced.push_back({guest, added ? nullptr : it->second});
      it->second = &kept[i];
    }
    EFI_STATUS s = (*host_ps)->InstallPpi(host_ps, kept.data());
    if (EFI_ERROR(s)) {
      // The core kept nothing (a full database, a bad descriptor; no
      // callback ran): neither do we.
      for (const auto& d : kept) guest_descriptor_of.erase(&d);
      for (const auto& [guest, before] : replaced) {
        if (before) host_descriptor_of[guest] = before;
        else host_descriptor_of.erase(guest);
      }
      ppi_lists.pop_back();
    }
    return GuestStatus(s);
  }

  uint64_t ReInstallPpi() {
    uint32_t old_d = (uint32_t)cpu.Arg(1), new_d = (uint32_t)cpu.Arg(2);
    if (old_d == 0 || new_d == 0) return GuestStatus((*host_ps)->ReInstallPpi(host_ps, nullptr, nullptr));
    EFI_PEI_PPI_DESCRIPTOR replacement;
    if (EFI_STATUS s = ReadDescriptor(new_d, &replacement); EFI_ERROR(s)) return GuestStatus(s);
    const EFI_PEI_PPI_DESCRIPTOR* old_host = nullptr;
    if (auto it = host_descriptor_of.find(old_d); it != host_descriptor_of.end()) {
      old_host = static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(it->second);
    }
    // A descriptor the guest never installed: the core answers EFI_NOT_FOUND
    // (and names its GUID) from a copy.
    EFI_PEI_PPI_DESCRIPTOR unknown{};
    if (old_host == nullptr) {
      if (EFI_STATUS s = ReadDescriptor(old_d, &unknown); EFI_ERROR(s)) return GuestStatus(s);
      old_host = &unknown;
    }
    machine.Charge(256);  // the host copy, its list and two map entries
    ppi_lists.push_back({replacement});
    auto& l = ppi_lists.back();
    EFI_STATUS s = (*host_ps)->ReInstallPpi(host_ps, old_host, l.data());
    if (EFI_ERROR(s)) {
      ppi_lists.pop_back();
      return GuestStatus(s);
    }
    guest_descriptor_of[&l[0]] = new_d;
    host_descriptor_of[new_d] = &l[0];
    return GuestStatus(s);
  }

  uint64_t LocatePpi() {
    uint32_t guid = (uint32_t)cpu.Arg(1), instance = (uint32_t)cpu.Arg(2);
    uint32_t descriptor_out = (uint32_t)cpu.Arg(3), ppi_out = (uint32_t)cpu.Arg(4);
    if (guid == 0) return GuestStatus((*host_ps)->LocatePpi(host_ps, nullptr, instance, nullptr, nullptr));
    if (!Readable(guid, 16) || !OptionalOut(descriptor_out) || !OptionalOut(ppi_out)) {
      return GuestStatus(EFI_INVALID_PARAMETER);
    }
    EFI_GUID g = ReadGuid(guid);
    EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    VOID* ppi = nullptr;
    EFI_STATUS s = (*host_ps)->LocatePpi(host_ps, &g, instance, descriptor_out ? &descriptor : nullptr,
                                          ppi_out ? &ppi : nullptr);
    if (!EFI_ERROR(s)) {
      MirrorPpi(g, ppi);
      if (ppi_out) cpu.Write32(ppi_out, ToGuestPpi(ppi));
      if (descriptor_out) {
        auto it = guest_descriptor_of.find(descriptor);
        if (it == guest_descriptor_of.end()) {
          throw EmulationFault("LocatePpi asked for the descriptor of a platform PPI (" + sim::GuidText(g) +
                               "), which has no guest layout");
        }
        cpu.Write32(descriptor_out, it->second);
      }
    }
    return GuestStatus(s);
  }

  uint64_t NotifyPpi() {
    uint32_t list = (uint32_t)cpu.Arg(1);
    if (list == 0) return GuestStatus((*host_ps)->NotifyPpi(host_ps, nullptr));
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> l;
    if (EFI_STATUS s = ReadDescriptors(list, &l); EFI_ERROR(s)) return GuestStatus(s);
    notify_lists.push_back(std::move(l));
    auto& kept = notify_lists.back();
    for (size_t i = 0; i < kept.size(); ++i) {
      Bindings()[&kept[i]] = {this, list + 12 * (uint32_t)i, cpu.Read32(list + 12 * (uint32_t)i + 8)};
    }
    EFI_STATUS s = (*host_ps)->NotifyPpi(host_ps, kept.data());
    if (s == EFI_OUT_OF_RESOURCES || s == EFI_INVALID_PARAMETER) {
      // Refused before the core kept any: neither do we.
      for (auto& d : kept) Bindings().erase(&d);
      notify_lists.pop_back();
    }
    return GuestStatus(s);
  }

  // The PEI core runs a guest callback: back into the emulated processor
  // (during the entry, or later when the core installs its own PPIs).
  static EFI_STATUS EFIAPI NotifyThunk(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* d, VOID* ppi) {
    auto it = Bindings().find(d);
    if (it == Bindings().end()) throw EmulationFault("notify callback without a guest binding");
    Impl* self = it->second.impl;
    NotifyBinding b = it->second;
    return self->Guarded([&] {
      return HostStatus((uint32_t)self->cpu.Call(b.guest_function,
                                                 {self->services_cell, b.guest_descriptor, self->ToGuestPpi(ppi)}));
    });
  }

  uint64_t GetBootMode() {
    uint32_t out = (uint32_t)cpu.Arg(1);
    if (!OptionalOut(out)) return GuestStatus(EFI_INVALID_PARAMETER);
    EFI_BOOT_MODE mode = 0;
    EFI_STATUS s = (*host_ps)->GetBootMode(host_ps, out ? &mode : nullptr);
    if (!EFI_ERROR(s) && out) cpu.Write32(out, mode);
    return GuestStatus(s);
  }

  uint64_t GetHobList() {
    uint32_t out = (uint32_t)cpu.Arg(1);
    if (!OptionalOut(out)) return GuestStatus(EFI_INVALID_PARAMETER);
    VOID* list = nullptr;
    EFI_STATUS s = (*host_ps)->GetHobList(host_ps, &list);
    if (!EFI_ERROR(s) && out) cpu.Write32(out, Guest(list));
    return GuestStatus(s);
  }

  uint64_t CreateHob() {
    UINT16 type = (UINT16)cpu.Arg(1), length = (UINT16)cpu.Arg(2);
    uint32_t out = (uint32_t)cpu.Arg(3);
    if (!OptionalOut(out)) return GuestStatus(EFI_INVALID_PARAMETER);
    VOID* hob = nullptr;
    EFI_STATUS s = (*host_ps)->CreateHob(host_ps, type, length, out ? &hob : nullptr);
    if (!EFI_ERROR(s) && out) cpu.Write32(out, Guest(hob));
    return GuestStatus(s);
  }

  uint64_t AllocatePool() {
    uint32_t size = (uint32_t)cpu.Arg(1), out = (uint32_t)cpu.Arg(2);
    if (!OptionalOut(out)) return GuestStatus(EFI_INVALID_PARAMETER);
    VOID* buffer = nullptr;
    EFI_STATUS s = (*host_ps)->AllocatePool(host_ps, size, out ? &buffer : nullptr);
    if (!EFI_ERROR(s) && out) cpu.Write32(out, Guest(buffer));
    return GuestStatus(s);
  }

  // A NUL-terminated UCS-2 name, 1024 characters at most, wholly readable.
  std::optional<std::u16string> ReadName(uint32_t at) {
    std::u16string name;
    for (uint64_t i = 0; i < 1024; ++i) {
      if (!Readable(at + 2 * i, 2)) return std::nullopt;
      auto b = cpu.Read(at + 2 * i, 2);
      char16_t c = (char16_t)(b[0] | b[1] << 8);
      if (c == 0) return name;
      name.push_back(c);
    }
    return std::nullopt;
  }

  // Buffers are the guest's own memory, checked to hold the size it claims:
  // nothing on the host grows with what the guest asks for.
  uint64_t GetVariable(EFI_PEI_READ_ONLY_VARIABLE_PPI* h) {
    uint32_t name_at = (uint32_t)cpu.Arg(1), guid_at = (uint32_t)cpu.Arg(2), attr_out = (uint32_t)cpu.Arg(3);
    uint32_t size_at = (uint32_t)cpu.Arg(4), data_at = (uint32_t)cpu.Arg(5);
    std::optional<std::u16string> name;
    if (name_at && !(name = ReadName(name_at))) return GuestStatus(EFI_INVALID_PARAMETER);
    if ((guid_at && !Readable(guid_at, 16)) || !OptionalOut(attr_out) || !OptionalOut(size_at)) {
      return GuestStatus(EFI_INVALID_PARAMETER);
    }
    EFI_GUID guid{};
    if (guid_at) guid = ReadGuid(guid_at);
    UINT32 attributes = 0;
    UINTN size = size_at ? cpu.Read32(size_at) : 0;
    uint8_t* data = nullptr;
    if (data_at && !(data = cpu.HostPointer(data_at, size, Cpu::kWrite))) return GuestStatus(EFI_INVALID_PARAMETER);
    EFI_STATUS s = h->GetVariable(host_ps, name ? name->c_str() : nullptr, guid_at ? &guid : nullptr,
                                  attr_out ? &attributes : nullptr, size_at ? &size : nullptr, data);
    if (size_at) cpu.Write32(size_at, (uint32_t)size);
    if (!EFI_ERROR(s) && attr_out) cpu.Write32(attr_out, attributes);
    return GuestStatus(s);
  }

  uint64_t GetNextVariableName(EFI_PEI_READ_ONLY_VARIABLE_PPI* h) {
    uint32_t size_at = (uint32_t)cpu.Arg(1), name_at = (uint32_t)cpu.Arg(2), guid_at = (uint32_t)cpu.Arg(3);
    if (!OptionalOut(size_at) || (guid_at && !Writable(guid_at, 16))) return GuestStatus(EFI_INVALID_PARAMETER);
    UINTN size = size_at ? cpu.Read32(size_at) : 0;
    if (name_at && !Writable(name_at, size)) return GuestStatus(EFI_INVALID_PARAMETER);
    // Aligned host copies of the name buffer (as large as the checked guest
    // buffer) and the GUID.
    std::vector<char16_t> name(name_at ? size / 2 + 1 : 0);
    if (name_at) std::memcpy(name.data(), cpu.HostPointer(name_at, size, Cpu::kRead), size);
    EFI_GUID guid{};
    if (guid_at) guid = ReadGuid(guid_at);
    EFI_STATUS s = h->GetNextVariableName(host_ps, size_at ? &size : nullptr,
                                          name_at ? reinterpret_cast<CHAR16*>(name.data()) : nullptr,
                                          guid_at ? &guid : nullptr);
    uint32_t buffer = size_at ? cpu.Read32(size_at) : 0;
    if (size_at) cpu.Write32(size_at, (uint32_t)size);
    if (!EFI_ERROR(s)) {
      if (name_at) cpu.Write(name_at, name.data(), std::min<size_t>({size, buffer, name.size() * 2}));
      if (guid_at) cpu.Write(guid_at, &guid, 16);
    }
    return GuestStatus(s);
  }

  uint32_t StackHighWater() const {
    const uint8_t* p = static_cast<const uint8_t*>(stack.p);
    size_t i = 0;
    while (i < stack.size && p[i] == kStackPattern) ++i;
    return (uint32_t)(stack.size - 16 - std::min(i, stack.size - 16));
  }
};

LinkForgeEmulator::LinkForgeEmulator(const LinkForgeImage& image, sim::Machine& machine, sim::PeiCore& pei,
                                     uint64_t instruction_limit, bool count_blocks) {
  auto own = std::make_unique<LinkForgeProcessor>(image, instruction_limit, count_blocks);
  LinkForgeProcessor::State& state = *own->state_;
  impl_ = std::make_unique<Impl>(std::move(own), state, machine, pei);
}

LinkForgeEmulator::LinkForgeEmulator(LinkForgeProcessor& processor, sim::Machine& machine, sim::PeiCore& pei)
    : impl_(std::make_unique<Impl>(nullptr, *processor.state_, machine, pei)) {}

LinkForgeEmulator::~LinkForgeEmulator() = default;

EFI_STATUS LinkForgeEmulator::RunEntry() {
  Impl& i = *impl_;
  return i.Guarded([&] {
    return HostStatus((uint32_t)i.cpu.Call(i.image.image_address + i.image.pe.entry_rva,
                                           {i.image.file_handle, i.services_cell}));
  });
}

const Cpu& LinkForgeEmulator::cpu() const { return impl_->cpu; }
Cpu& LinkForgeEmulator::cpu() { return impl_->cpu; }

ImageBlocks LinkForgeEmulator::blocks() const {
  ImageBlocks out;
  for (const auto& [address, block] : impl_->cpu.blocks()) out[(uint32_t)(address - impl_->image.image_address)] = block;
  return out;
}

RunStats LinkForgeEmulator::stats() const { return {impl_->cpu.instructions(), impl_->StackHighWater()}; }

std::optional<LinkForgeImage> LoadLinkForge(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (auto problem = ReadWholeFile(path, kFlashSize, &bytes)) {
    *error = *problem;
    return std::nullopt;
  }
  auto img = LoadLinkForge(bytes, path, error);
  if (!img) return std::nullopt;
  // The linker map beside the image (or beside the volume) names the phase marker.
  std::filesystem::path p(path);
  for (auto candidate : {std::filesystem::path(p).replace_extension(".map"), p.parent_path() / "LinkForge.map"}) {
    std::vector<uint8_t> map;
    if (!ReadWholeFile(candidate.string(), 64u << 20, &map)) {  // no map there: try the next place
      std::string text(map.begin(), map.end());
      img->phase_marker_rva = MapSymbolRva(text, "?PhaseMarker@linkforge@@", img->pe.image_base);
      img->phase_status_rva = MapSymbolRva(text, "?PhaseStatus@linkforge@@", img->pe.image_base);
      break;
    }
  }
  return img;
}

std::optional<LinkForgeImage> LoadLinkForge(const std::vector<uint8_t>& bytes, const std::string& path,
                                            std::string* error) {
  if (bytes.size() > kFlashSize) {
    *error = path + ": larger than the flash (" + std::to_string(kFlashSize) + " bytes)";
    return std::nullopt;
  }
  LinkForgeImage img;
  img.flash.assign(kFlashSize, kErasedByte);
  std::vector<uint8_t> pe_bytes;
  uint32_t pe_offset_in_flash = 0;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    pe_bytes = bytes;
    pe_offset_in_flash = 0;  // a bare image sits at the start of flash
  } else {
    auto files = fv::ParseVolume(bytes, error);
    if (!files) {
      *error = path + ": neither a PE image nor a firmware volume (" + *error + ")";
      return std::nullopt;
    }
    if (bytes.size() % 4096) {
      *error = path + ": volume size is not whole 4 KiB blocks";
      return std::nullopt;
    }
    // The volume occupies the top of flash, ending at 4 GiB.
    uint32_t fv_offset = (uint32_t)(kFlashSize - bytes.size());
    std::memcpy(img.flash.data() + fv_offset, bytes.data(), bytes.size());
    for (const auto& f : *files) {
      if (f.type != fv::kFileTypePeim || std::memcmp(&f.name, &kLinkForgeFileGuid, 16) != 0) continue;
      if (!f.header_checksum_ok || !f.data_checksum_ok) {
        *error = path + ": the LinkForge file fails its checksum";
        return std::nullopt;
      }
      for (size_t i = 0; i < f.sections.size(); ++i) {
        if (f.sections[i].type != fv::kSectionPe32) continue;
        pe_bytes = f.sections[i].data;
        pe_offset_in_flash = fv_offset + (uint32_t)f.section_offsets[i];
        img.file_handle = (uint32_t)(kFlashBase + fv_offset + f.offset);
      }
    }
    if (pe_bytes.empty()) {
      *error = path + ": no LinkForge PEIM with a PE32 section in the volume";
      return std::nullopt;
    }
  }
  auto pe = PeImage::Parse(pe_bytes, error);
  if (!pe) {
    *error = path + ": " + *error;
    return std::nullopt;
  }
  if (pe->machine != 0x14C || !pe->ExecutesInPlace()) {
    *error = path + ": not an IA-32 image that executes in place";
    return std::nullopt;
  }
  img.image_address = (uint32_t)(kFlashBase + pe_offset_in_flash);
  // Rebased to where it executes in flash, as a flash build places an XIP PEIM.
  std::vector<uint8_t> laid_out;
  if (auto problem = pe->Load(img.image_address, &laid_out)) {
    *error = path + ": " + *problem;
    return std::nullopt;
  }
  size_t n = std::min(laid_out.size(), pe_bytes.size());
  if ((uint64_t)pe_offset_in_flash + pe->size_of_image > kFlashSize) {
    *error = path + ": image does not fit in flash";
    return std::nullopt;
  }
  std::memcpy(img.flash.data() + pe_offset_in_flash, laid_out.data(), n);
  img.pe = std::move(*pe);
  return img;
}

}  // namespace emu
