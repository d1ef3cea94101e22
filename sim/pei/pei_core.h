// A small PEI core for the host model: the services table below the IDT,
// the PPI database with notifications, the HOB list, pool, boot mode, the
// Stall PPI on the virtual clock and the read-only variable PPI.
//
// Two arenas below 4 GiB: memory() holds what the module is handed and may
// write (policy, data PPIs, HOBs, pool); core_memory() holds what carries
// host function or object pointers (the services table and the IDT holding
// its pointer, the Stall and variable PPIs, the platform's descriptors). An
// emulated module sees only memory(), so it cannot redirect a host call.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/pei/low_memory.h"
#include "sim/pei/variable_store.h"
#include "uefi/pei.h"

namespace sim {

class PeiCore {
 public:
  // The PPI and notification databases hold this many entries, as a PEI
  // core's fixed tables do; an installation past them is
  // EFI_OUT_OF_RESOURCES. The platform and LinkForge use about ten of each.
  static constexpr size_t kPpiCapacity = 4096;
  static constexpr size_t kNotifyCapacity = 4096;

  struct Options {
    EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
    bool stall_ppi = true;
    bool variable_ppi = true;
    bool fail_pool = false;
    bool fail_create_hob = false;
    bool fail_get_boot_mode = false;
    bool fail_notify_ppi = false;  // the notification list is full
  };

  // The core stores its services pointer 4 bytes below an IDT it places in
  // low memory and points the machine's IDTR at it.
  PeiCore(Machine& machine, Options options, VariableStore* variables = nullptr);
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  const EFI_PEI_SERVICES** services() const { return services_; }
  LowMemory& memory() { return memory_; }
  LowMemory& core_memory() { return core_memory_; }
  Machine& machine() { return machine_; }
  Options& options() { return options_; }

  // A platform module's PPI, installed before the module runs (traced like any
  // InstallPpi, and dispatching notifications).
  void InstallPlatformPpi(const EFI_GUID& guid, void* ppi);
  // The core's own installation of a notification source (permanent memory,
  // end of PEI); runs the callbacks registered for it.
  void InstallCorePpi(const EFI_GUID& guid);
  // Whether `ppi` was installed under `guid` by the platform or the core
  // (not by the module): only those are the host's own structures.
  bool IsPlatformPpi(const EFI_GUID& guid, const void* ppi) const;

  // Records, in order, of what reached the services table.
  struct Call {
    std::string service;  // "InstallPpi", "NotifyPpi", "LocatePpi", ...
    EFI_GUID guid{};
    EFI_STATUS status = EFI_SUCCESS;
  };
  using Calls = std::deque<Call>;  // grows without moving what it holds
  const Calls& calls() const { return calls_; }

  void* hob_list() const { return hob_list_; }
  // GUID HOB with this name, or null.
  const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& guid) const;
  // Notifications registered and not yet dispatched or dispatched, by GUID.
  size_t NotifyCount(const EFI_GUID& guid) const;
  // Callback runs: the GUID of the PPI whose installation ran a callback.
  struct CallbackRun {
    EFI_GUID guid;
    uint64_t start_ns, end_ns;
    size_t first_event, last_event;  // trace range of the callback
    EFI_STATUS status = EFI_SUCCESS;  // what the callback returned
  };
  const std::deque<CallbackRun>& callback_runs() const { return callback_runs_; }
  // Database entries the services looked at so far (lookups, re-installs,
  // notify dispatch): each goes to the entries of its GUID or descriptor,
  // never through the whole database.
  uint64_t entries_examined() const { return examined_; }
  size_t ppi_count() const { return ppis_.size(); }
  size_t notify_count() const { return notifies_.size(); }

  // The text form of a GUID with its name when the model knows it.
  static std::string Name(const EFI_GUID& guid);

 private:
  struct Ppi {
    EFI_GUID guid;
    void* ppi;
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
    bool platform = false;
  };
  struct Notify {
    EFI_GUID guid;
    const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
  };
  struct GuidLess {
    bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
  };
  // Positions in a database, in installation order, by key.
  template <typename Key, typename Less = std::less<Key>>
  using Index = std::map<Key, std::vector<uint32_t>, Less>;
  struct ServicesBlock;
  struct StallBlock;
  struct VariableBlock;

  static PeiCore& From(const EFI_PEI_SERVICES** ps);
  EFI_STATUS DoInstall(const EFI_PEI_PPI_DESCRIPTOR* list, bool traced);
  void Charge(uint64_t bytes) { machine_.Charge(bytes); }
  void RunNotify(const Notify& n, void* ppi);
  template <typename Key, typename Less>
  void IndexAdd(Index<Key, Less>& index, const Key& key, uint32_t position);
  template <typename Key, typename Less>
  void IndexRemove(Index<Key, Less>& index, const Key& key, uint32_t position);
  void Log(const std::string& service, const EFI_GUID* guid, EFI_STATUS status, const std::string& extra = "");

  static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_PPI_DESCRIPTOR* list);
  static EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                        const EFI_PEI_PPI_DESCRIPTOR* new_ppi);
  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** ps, const EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
  static EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES** ps, EFI_BOOT_MODE* mode);
  static EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES** ps, EFI_BOOT_MODE mode);
  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES** ps, VOID** list);
  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES** ps, UINT16 type, UINT16 length, VOID** hob);
  static EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES** ps, UINTN size, VOID** buffer);
  static EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES** ps, const EFI_PEI_STALL_PPI* self, UINTN us);
  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES** ps, const CHAR16* name, const EFI_GUID* guid,
                                       UINT32* attributes, UINTN* size, VOID* data);
  static EFI_STATUS EFIAPI GetNextVariableName(const EFI_PEI_SERVICES** ps, UINTN* size, CHAR16* name,
                                               EFI_GUID* guid);

  Machine& machine_;
  Options options_;
  VariableStore* variables_;
  LowMemory memory_;
  LowMemory core_memory_{256 * 1024};
  const EFI_PEI_SERVICES** services_ = nullptr;
  uint8_t* hob_list_ = nullptr;  // handoff HOB first, end-of-list last
  uint8_t* hob_end_ = nullptr;   // the end-of-list HOB
  uint8_t* hob_limit_ = nullptr;
  std::vector<Ppi> ppis_;        // kPpiCapacity reserved
  std::vector<Notify> notifies_;  // kNotifyCapacity reserved
  Index<EFI_GUID, GuidLess> ppi_by_guid_, notify_by_guid_;
  Index<const EFI_PEI_PPI_DESCRIPTOR*> ppi_by_descriptor_;
  std::vector<uint32_t> platform_ppis_;  // installed by the platform or the core
  uint64_t examined_ = 0;
  Calls calls_;
  std::deque<CallbackRun> callback_runs_;
};

}  // namespace sim
