// The host model's PEI core.
#include "sim/pei/pei_core.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace sim {

// Implements the PEI services a module calls, as static functions that recover their PeiCore from
// the services pointer and record their outcome through Log. Installed PPIs and registered
// notifications go into two vectors, and sorted position lists per GUID or descriptor lead to
// their entries, so a lookup need not walk the database. Installing a PPI runs the notifications
// waiting for its GUID, and registering a callback runs it for PPIs already there. HOBs and pool
// come from the arena the module may write, host pointers from the core's own. The constructor
// fills the table and the HOB list before it installs its own PPIs.
struct PeiCore::ServicesBlock {
  EFI_PEI_SERVICES table;  // first: the services pointer is the block's address
  PeiCore* core;
  const EFI_PEI_SERVICES* pointer;  // what EFI_PEI_SERVICES ** points at
};
// The PPI comes first so that Stall can cast the `self` it is handed back to the block and reach
// the core.
struct PeiCore::StallBlock {
  EFI_PEI_STALL_PPI ppi;
  PeiCore* core;
};
// Needs no core pointer: its functions find the core through the services pointer they receive.
struct PeiCore::VariableBlock {
  EFI_PEI_READ_ONLY_VARIABLE_PPI ppi;
};

namespace {
constexpr size_t kHobSpace = 64 * 1024;
constexpr size_t kIdtEntries = 256;
constexpr uint16_t kHandoffHobLength = 56;
// Host bytes of one key of a database index (map node, its list).
constexpr uint64_t kIndexKeyBytes = 128;


// The switch compares the code without its error bit. A code it has no name for keeps its number,
// so EFI_UNSUPPORTED, code 3, reads "error_3".
std::string StatusText(EFI_STATUS s) {
  if (s == EFI_SUCCESS) return "success";
  switch (s & ~EFI_ERROR_BIT) {
    case 2: return "invalid_parameter";
    case 5: return "buffer_too_small";
    case 9: return "out_of_resources";
    case 14: return "not_found";
    case 7: return "device_error";
  }
  return "error_" + std::to_string(s & ~EFI_ERROR_BIT);
}
}  // namespace

// The lookup is by exact text, so a key must be spelled just as GuidText writes it. An unknown
// GUID gives an empty string, and Log then leaves the name out.
std::string PeiCore::Name(const EFI_GUID& guid) {
  static const std::map<std::string, std::string> names = {
      {"150CE416-EE63-46B6-8BA3-7322BBE04637", "AgentPolicy"},
      {"09EA8911-BE0D-4230-A003-EDC693B48E11", "InitDonePpi"},
      {"F894643D-C449-42D1-8EA8-85BDD8C65BDE", "PermanentMemoryInstalled"},
      {"605EA650-C65C-42E1-BA80-91A52AB618C6", "EndOfPeiPhase"},
      {"1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56", "Stall"},
      {"3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA", "ReadOnlyVariable"},
      {"5F5D3502-8A4B-40CA-88A2-2305427A131A", "PegDataHob"},
      {"22074E71-BCCC-4517-8757-7995EDFD8032", "HubWindowPpi"},
      {"E8C7CE14-1EED-48FD-8347-8E554110C0D9", "HubDmiPpi"},
      {"ED097352-9041-445A-80B6-B29D509E8845", "DmiTcVcPpi"},
  };
  auto it = names.find(GuidText(guid));
  return it == names.end() ? "" : it->second;
}

PeiCore::PeiCore(Machine& machine, Options options, VariableStore* variables)
    : machine_(machine), options_(options), variables_(variables) {
  // The whole capacity is reserved and charged up front. As DoInstall and NotifyPpi refuse to go
  // past it, the vectors never reallocate, and a reference to an entry stays valid while others
  // are added.
  ppis_.reserve(kPpiCapacity);
  notifies_.reserve(kNotifyCapacity);
  Charge(kPpiCapacity * sizeof(Ppi) + kNotifyCapacity * sizeof(Notify));
  auto* block = core_memory_.New<ServicesBlock>();
  block->core = this;
  EFI_PEI_SERVICES& t = block->table;
  t.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  t.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  t.InstallPpi = InstallPpi;
  t.ReInstallPpi = ReInstallPpi;
  t.LocatePpi = LocatePpi;
  t.NotifyPpi = NotifyPpi;
  t.GetBootMode = GetBootMode;
  t.SetBootMode = SetBootMode;
  t.GetHobList = GetHobList;
  t.CreateHob = CreateHob;
  t.AllocatePool = AllocatePool;
  // Callers hold the address of this field: *ps is the table, which is also the start of the block
  // that From casts back to.
  block->pointer = &block->table;
  services_ = &block->pointer;

  // IDT with the services pointer in the 32-bit word below its base.
  uint8_t* idt = static_cast<uint8_t*>(core_memory_.Allocate(8 + kIdtEntries * 8, 8)) + 8;
  // Cutting the address to 32 bits loses nothing, because the arena lies below 4 GiB. The
  // allocation has 8 extra bytes in front, not 4, so that the IDT base itself stays 8-byte
  // aligned.
  uint32_t pointer = LowMemory::Address(services_);
  std::memcpy(idt - 4, &pointer, 4);
  machine_.cpu.idt_base = (uintptr_t)idt;

  // Handoff HOB, then the end of the list.
  hob_list_ = static_cast<uint8_t*>(memory_.Allocate(kHobSpace, 8));
  hob_limit_ = hob_list_ + kHobSpace;
  auto* handoff = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_list_);
  // Only type and length are filled in; the rest of the handoff HOB stays zero, as Allocate
  // returned it.
  handoff->HobType = EFI_HOB_TYPE_HANDOFF;
  handoff->HobLength = kHandoffHobLength;
  // hob_end_ points at the end-of-list HOB, not past it: CreateHob puts the next HOB exactly
  // there.
  hob_end_ = hob_list_ + kHandoffHobLength;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);

  if (options_.stall_ppi) {
    auto* stall = core_memory_.New<StallBlock>();
    stall->ppi.Resolution = 1;
    stall->ppi.Stall = Stall;
    stall->core = this;
    InstallPlatformPpi(kEfiPeiStallPpiGuid, &stall->ppi);
  }
  if (options_.variable_ppi) {
    auto* vars = core_memory_.New<VariableBlock>();
    vars->ppi.GetVariable = GetVariable;
    vars->ppi.GetNextVariableName = GetNextVariableName;
    InstallPlatformPpi(kEfiPeiReadOnlyVariablePpiGuid, &vars->ppi);
  }
}

// Valid only for the pointer services() returns: the cast relies on the table being the first
// member of its ServicesBlock, so a copy of the table elsewhere would not lead to a core.
PeiCore& PeiCore::From(const EFI_PEI_SERVICES** ps) {
  return *reinterpret_cast<const ServicesBlock*>(*ps)->core;
}

// Keeps the call in calls_ and, when tracing, writes service, GUID, extra and then a note, as in
// "LocatePpi <guid> found  # Stall". A null guid is stored as all zeros and left out of the line.
void PeiCore::Log(const std::string& service, const EFI_GUID* guid, EFI_STATUS status, const std::string& extra) {
  Call call{service, guid ? *guid : EFI_GUID{}, status};
  Charge(sizeof(Call) + Machine::HeapBytes(call.service) + 16);  // and its share of the deque's blocks
  calls_.push_back(call);
  // The line is for the trace alone: without one, only the call's place
  // between the accesses counts (it ends a poll).
  if (!machine_.trace_enabled) {
    machine_.RecordPei(std::string());
    return;
  }
  // The trace names the service as the table does; who called it is a note.
  bool by_core = service.size() > 10 && service.compare(service.size() - 10, 10, "(platform)") == 0;
  // "InstallPpi(platform)" has 20 characters; dropping the last 10 leaves "InstallPpi". The record
  // in calls_ keeps the suffix. The length test above also keeps size() - 10 from wrapping for
  // short names.
  std::string line = by_core ? service.substr(0, service.size() - 10) : service;
  if (guid) line += " " + GuidText(*guid);
  if (!extra.empty()) line += " " + extra;
  std::string note = guid ? Name(*guid) : "";
  if (by_core) note += note.empty() ? "by the platform" : ", by the platform";
  if (!note.empty()) line += "  # " + note;
  machine_.RecordPei(line);
}

// The database keeps the descriptor's address and the descriptor the GUID's, so both are made in
// the core's arena and the caller's `guid` may be a temporary. The PPI itself is not copied and
// must outlive its entry.
void PeiCore::InstallPlatformPpi(const EFI_GUID& guid, void* ppi) {
  auto* d = core_memory_.New<EFI_PEI_PPI_DESCRIPTOR>();
  auto* g = core_memory_.New<EFI_GUID>();
  *g = guid;
  d->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  d->Guid = g;
  d->Ppi = ppi;
  DoInstall(d, false);
}

// There is no interface behind such a PPI, so its callbacks receive a null `ppi`.
void PeiCore::InstallCorePpi(const EFI_GUID& guid) { InstallPlatformPpi(guid, nullptr); }

bool PeiCore::IsPlatformPpi(const EFI_GUID& guid, const void* ppi) const {
  for (uint32_t i : platform_ppis_) {
    const Ppi& p = ppis_[i];
    // The flag is checked again because ReInstallPpi can replace a platform entry with the
    // module's own, which clears the flag but leaves the position in platform_ppis_.
    if (p.platform && p.ppi == ppi && SameGuid(p.guid, guid)) return true;
  }
  return false;
}

// Keeps each list sorted by position, which is what makes LocatePpi's instance n simply element n.
// Putting 5 back into {2, 9} takes the insert branch and gives {2, 5, 9}.
template <typename Key, typename Less>
void PeiCore::IndexAdd(Index<Key, Less>& index, const Key& key, uint32_t position) {
  auto [it, added] = index.try_emplace(key);
  if (added) Charge(kIndexKeyBytes);
  auto& list = it->second;
  // Appended in installation order; a re-installed entry keeps its place.
  if (list.empty() || list.back() < position) {
    // Accounts for the list's growth when it is full: 16 bytes for an empty one, 32 bytes at a
    // capacity of 8.
    if (list.size() == list.capacity()) Charge(std::max<size_t>(list.capacity(), 4) * sizeof(uint32_t));
    list.push_back(position);
  } else {
    list.insert(std::lower_bound(list.begin(), list.end(), position), position);
  }
}

// Takes out the position but leaves the key, even with an empty list. Code that finds a key must
// therefore still check the list's size before using an element.
template <typename Key, typename Less>
void PeiCore::IndexRemove(Index<Key, Less>& index, const Key& key, uint32_t position) {
  auto it = index.find(key);
  if (it == index.end()) return;
  auto& list = it->second;
  auto at = std::lower_bound(list.begin(), list.end(), position);
  if (at != list.end() && *at == position) list.erase(at);
}

// Works in passes: check the list, check the room, add every entry, then run notifications.
// `traced` is true for the module's calls; false marks the entries as the platform's.
EFI_STATUS PeiCore::DoInstall(const EFI_PEI_PPI_DESCRIPTOR* list, bool traced) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> added;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; ++d) {
    // Nothing has been added at this point, so one bad descriptor rejects the whole list.
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      if (traced) Log("InstallPpi", d->Guid, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    added.push_back(d);
    if (added.size() > kPpiCapacity) break;  // longer than the database holds: refused below
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // The whole list or nothing.
  if (ppis_.size() + added.size() > kPpiCapacity) {
    // With 4095 entries held, a list of two would make 4097 and is refused, while a list of one
    // makes 4096 and fits.
    Log(traced ? "InstallPpi" : "InstallPpi(platform)", list->Guid, EFI_OUT_OF_RESOURCES, "out_of_resources");
    return EFI_OUT_OF_RESOURCES;
  }
  for (const auto* d : added) {
    // Taken before push_back, so it is the index the new entry is about to get.
    auto position = (uint32_t)ppis_.size();
    ppis_.push_back({*d->Guid, d->Ppi, d, !traced});
    IndexAdd(ppi_by_guid_, *d->Guid, position);
    IndexAdd(ppi_by_descriptor_, d, position);
    if (!traced) platform_ppis_.push_back(position);
    Log(traced ? "InstallPpi" : "InstallPpi(platform)", d->Guid, EFI_SUCCESS);
  }
  // A separate pass, so that a callback can already locate every PPI of the list, not just those
  // before its own.
  for (const auto* d : added) {
    auto it = notify_by_guid_.find(*d->Guid);
    if (it == notify_by_guid_.end()) continue;
    // The notifications registered now: a callback may register more.
    std::vector<uint32_t> matching = it->second;
    // Walks the copy because a callback that calls NotifyPpi for this GUID appends to the original
    // list, which may move its storage.
    for (uint32_t n : matching) {
      ++examined_;
      Notify copy = notifies_[n];
      RunNotify(copy, d->Ppi);
    }
  }
  return EFI_SUCCESS;
}

// Runs one callback and records its time and trace range. last_event is one past the end: if the
// trace grows from 40 to 43 events, the callback's are 40 to 42. The record is added after the
// return, so a nested callback's run comes before the one that caused it. The returned status is
// kept but does not stop further dispatch.
void PeiCore::RunNotify(const Notify& n, void* ppi) {
  Charge(sizeof(CallbackRun) + 16);
  machine_.Work();
  CallbackRun run{n.guid, machine_.now_ns(), 0, machine_.trace.size(), 0};
  run.status = n.descriptor->Notify(const_cast<EFI_PEI_SERVICES**>(services_), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n.descriptor),
                       ppi);
  run.end_ns = machine_.now_ns();
  run.last_event = machine_.trace.size();
  callback_runs_.push_back(run);
}

EFI_STATUS EFIAPI PeiCore::InstallPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return From(ps).DoInstall(list, true);
}

// Replaces an entry in place: the database does not grow, and the entry keeps its position and
// with it its rank among instances.
EFI_STATUS EFIAPI PeiCore::ReInstallPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                        const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
  PeiCore& core = From(ps);
  if (old_ppi == nullptr || new_ppi == nullptr || new_ppi->Guid == nullptr ||
      (new_ppi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    core.Log("ReInstallPpi", new_ppi ? new_ppi->Guid : nullptr, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // The first entry installed with that descriptor.
  auto it = core.ppi_by_descriptor_.find(old_ppi);
  // The list can be empty although the key exists, once IndexRemove has taken its last position.
  if (it != core.ppi_by_descriptor_.end() && !it->second.empty()) {
    uint32_t position = it->second.front();
    ++core.examined_;
    Ppi& p = core.ppis_[position];
    // Both removals must come before the assignment to `p`, since they read the old GUID and
    // descriptor from it.
    core.IndexRemove(core.ppi_by_guid_, p.guid, position);
    core.IndexRemove(core.ppi_by_descriptor_, p.descriptor, position);
    // `platform` is not given and falls back to false, so IsPlatformPpi no longer accepts this
    // entry.
    p = {*new_ppi->Guid, new_ppi->Ppi, new_ppi};
    // The position may land in the middle of the new GUID's list: moving 5 from {2, 5} to {7}
    // leaves {2} and {5, 7}.
    core.IndexAdd(core.ppi_by_guid_, p.guid, position);
    core.IndexAdd(core.ppi_by_descriptor_, p.descriptor, position);
    core.Log("ReInstallPpi", new_ppi->Guid, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  core.Log("ReInstallPpi", old_ppi ? old_ppi->Guid : nullptr, EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCore::LocatePpi(const EFI_PEI_SERVICES** ps, const EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  PeiCore& core = From(ps);
  if (guid == nullptr) {
    core.Log("LocatePpi", nullptr, EFI_INVALID_PARAMETER, "invalid_parameter");
    return EFI_INVALID_PARAMETER;
  }
  auto it = core.ppi_by_guid_.find(*guid);
  // For positions {3, 8}, instance 1 is entry 8 and instance 2 is not found. Both outputs are
  // optional and stay untouched on failure.
  if (it != core.ppi_by_guid_.end() && instance < it->second.size()) {
    ++core.examined_;
    const Ppi& p = core.ppis_[it->second[instance]];
    if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(p.descriptor);
    if (ppi) *ppi = p.ppi;
    core.Log("LocatePpi", guid, EFI_SUCCESS, "found");
    return EFI_SUCCESS;
  }
  core.Log("LocatePpi", guid, EFI_NOT_FOUND, "not_found");
  return EFI_NOT_FOUND;
}

// Registers the whole list or nothing, as DoInstall does, and only then runs callbacks. The
// descriptors are kept by address, so they must stay in place after the call.
EFI_STATUS EFIAPI PeiCore::NotifyPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  PeiCore& core = From(ps);
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Notify> added;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr || d->Notify == nullptr) {
      core.Log("NotifyPpi", d->Guid, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    added.push_back({*d->Guid, d});
    if (added.size() > kNotifyCapacity) break;  // refused below
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Tested after validation, so a malformed list still yields invalid parameter when this failure
  // is switched on.
  if (core.options_.fail_notify_ppi) {
    core.Log("NotifyPpi", list->Guid, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  if (core.notifies_.size() + added.size() > kNotifyCapacity) {
    core.Log("NotifyPpi", list->Guid, EFI_OUT_OF_RESOURCES, "out_of_resources");
    return EFI_OUT_OF_RESOURCES;
  }
  for (const auto& n : added) {
    // Must come before push_back: size() is the new entry's position only until then.
    core.IndexAdd(core.notify_by_guid_, n.guid, (uint32_t)core.notifies_.size());
    core.notifies_.push_back(n);
    core.Log("NotifyPpi", &n.guid, EFI_SUCCESS);
  }
  // A callback whose PPI is already installed runs at once.
  for (const auto& n : added) {
    // Entries without the callback flag do not run here; they wait for a later installation, where
    // DoInstall runs whatever is registered for the GUID.
    if ((n.descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) continue;
    auto it = core.ppi_by_guid_.find(n.guid);
    if (it == core.ppi_by_guid_.end()) continue;
    // The interfaces are collected first because a callback may install another PPI under this
    // GUID and so change the list being walked.
    std::vector<void*> installed;
    for (uint32_t i : it->second) {
      ++core.examined_;
      installed.push_back(core.ppis_[i].ppi);
    }
    for (void* ppi : installed) core.RunNotify(n, ppi);
  }
  return EFI_SUCCESS;
}

// A null `mode` gets the same device error as the switched-on failure.
EFI_STATUS EFIAPI PeiCore::GetBootMode(const EFI_PEI_SERVICES** ps, EFI_BOOT_MODE* mode) {
  PeiCore& core = From(ps);
  if (core.options_.fail_get_boot_mode || mode == nullptr) {
    core.Log("GetBootMode", nullptr, EFI_DEVICE_ERROR, "device_error");
    return EFI_DEVICE_ERROR;
  }
  *mode = core.options_.boot_mode;
  core.Log("GetBootMode", nullptr, EFI_SUCCESS, std::to_string(core.options_.boot_mode));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::SetBootMode(const EFI_PEI_SERVICES** ps, EFI_BOOT_MODE mode) {
  PeiCore& core = From(ps);
  // Stored in the options, so GetBootMode and options() both show the new mode afterwards.
  core.options_.boot_mode = mode;
  core.Log("SetBootMode", nullptr, EFI_SUCCESS, std::to_string(mode));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::GetHobList(const EFI_PEI_SERVICES** ps, VOID** list) {
  PeiCore& core = From(ps);
  *list = core.hob_list_;
  core.Log("GetHobList", nullptr, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Overwrites the end-of-list HOB with the new one and writes a new end behind it. The first HOB
// starts at offset 56; with length 24 it puts the end at 80.
EFI_STATUS EFIAPI PeiCore::CreateHob(const EFI_PEI_SERVICES** ps, UINT16 type, UINT16 length, VOID** hob) {
  PeiCore& core = From(ps);
  std::string args = std::to_string(type) + " " + std::to_string(length);
  // The HOB keeps the length asked for; the next one follows right after.
  size_t rounded = length;
  // The last term keeps 8 bytes for the new end-of-list HOB, so the first HOB can be at most 65536
  // - 56 - 8 = 65472 bytes long.
  if (core.options_.fail_create_hob || length < sizeof(EFI_HOB_GENERIC_HEADER) || hob == nullptr ||
      core.hob_end_ + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > core.hob_limit_) {
    core.Log("CreateHob", nullptr, EFI_OUT_OF_RESOURCES, args + " out_of_resources");
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* at = core.hob_end_;
  // The old end-of-list header lies here, so the space has to be cleared even though the arena
  // started out zeroed.
  std::memset(at, 0, rounded);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
  header->HobType = type;
  header->HobLength = (UINT16)rounded;
  core.hob_end_ = at + rounded;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(core.hob_end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  *hob = at;
  core.Log("CreateHob", nullptr, EFI_SUCCESS, args);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::AllocatePool(const EFI_PEI_SERVICES** ps, UINTN size, VOID** buffer) {
  PeiCore& core = From(ps);
  // The largest request granted is 0xFFFF bytes; 0x10000 is refused however much of the arena is
  // left.
  if (core.options_.fail_pool || buffer == nullptr || size > 0xFFFF) {
    core.Log("AllocatePool", nullptr, EFI_OUT_OF_RESOURCES, std::to_string(size) + " out_of_resources");
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool is not zeroed: it comes back filled with a pattern, so a caller that
  // forgets to clear it is seen.
  void* p = core.memory_.TryAllocate(size ? size : 1, 8);
  // TryAllocate is used so that an exhausted arena becomes a status here rather than an exception
  // passing through the module. A size of 0 still takes one byte, so success always means a
  // non-null buffer.
  if (p == nullptr) {
    core.Log("AllocatePool", nullptr, EFI_OUT_OF_RESOURCES, std::to_string(size) + " out_of_resources");
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = p;
  std::memset(*buffer, 0xAF, size);
  core.Log("AllocatePool", nullptr, EFI_SUCCESS, std::to_string(size));
  return EFI_SUCCESS;
}

// `self` must be the installed PPI itself, not a copy, because the core pointer is read from
// behind it. This service makes no Log entry.
EFI_STATUS EFIAPI PeiCore::Stall(const EFI_PEI_SERVICES**, const EFI_PEI_STALL_PPI* self, UINTN us) {
  const auto* block = reinterpret_cast<const StallBlock*>(self);
  block->core->machine_.Stall(us);
  return EFI_SUCCESS;
}

// `size` is the buffer's capacity going in and the value's size coming out. For a 12-byte value, a
// call with 4 returns buffer too small and sets 12, and a second call with 12 copies it. Without a
// variable store every name is not found.
EFI_STATUS EFIAPI PeiCore::GetVariable(const EFI_PEI_SERVICES** ps, const CHAR16* name, const EFI_GUID* guid,
                                       UINT32* attributes, UINTN* size, VOID* data) {
  PeiCore& core = From(ps);
  if (name == nullptr || guid == nullptr || size == nullptr) {
    core.Log("GetVariable", nullptr, EFI_INVALID_PARAMETER, "? invalid_parameter");
    return EFI_INVALID_PARAMETER;
  }
  std::u16string n(name);
  const std::vector<uint8_t>* value = core.variables_ ? core.variables_->Get(n, *guid) : nullptr;
  EFI_STATUS status;
  if (value == nullptr) {
    status = EFI_NOT_FOUND;
  } else if (*size < value->size()) {
    *size = value->size();
    // Decided before `data` is looked at, so a caller may ask for the size with 0 and a null
    // buffer.
    status = EFI_BUFFER_TOO_SMALL;
  } else if (data == nullptr && !value->empty()) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // An empty value succeeds even with a null `data`, which memcpy must not be given.
    if (!value->empty()) std::memcpy(data, value->data(), value->size());
    *size = value->size();
    if (attributes) *attributes = 0x7;  // non-volatile, boot and runtime access
    status = EFI_SUCCESS;
  }
  core.Log("GetVariable", nullptr, status, ToUtf8(n) + " " + StatusText(status));
  return status;
}

// Enumeration is not offered: the arguments are ignored and the attempt is only logged.
EFI_STATUS EFIAPI PeiCore::GetNextVariableName(const EFI_PEI_SERVICES** ps, UINTN*, CHAR16*, EFI_GUID*) {
  From(ps).Log("GetNextVariableName", nullptr, EFI_UNSUPPORTED, "unsupported");
  return EFI_UNSUPPORTED;
}

const EFI_HOB_GUID_TYPE* PeiCore::FindGuidHob(const EFI_GUID& guid) const {
  // The module may have written anything into the list: every HOB must lie
  // whole inside the HOB space before it is read.
  for (const uint8_t* p = hob_list_; hob_limit_ - p >= (ptrdiff_t)sizeof(EFI_HOB_GENERIC_HEADER);) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    // A length below the header's size, zero above all, must end the walk, or `p` would stop
    // advancing and the loop would never finish.
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (h->HobLength > hob_limit_ - p) break;
    // The length must also cover the GUID, or reading Name would run into the next HOB.
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(p);
      if (SameGuid(g->Name, guid)) return g;
    }
    p += h->HobLength;
  }
  return nullptr;
}

// Counts registrations, whether or not they have run, since running a notification does not remove
// it.
size_t PeiCore::NotifyCount(const EFI_GUID& guid) const {
  auto it = notify_by_guid_.find(guid);
  return it == notify_by_guid_.end() ? 0 : it->second.size();
}

}  // namespace sim
