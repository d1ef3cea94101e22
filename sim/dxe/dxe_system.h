// A small DXE/SMM environment for ImageWarden: system table and boot services,
// a handle database, the image's loaded-image and device-path protocols, the
// Framework SMM base protocol and the SMM system table.
//
// The service tables are plain function-pointer tables with the firmware ABI,
// so the environment that serves them is process-wide: one DxeSystem is
// active at a time (the most recently constructed one).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/pool/pool.h"
#include "uefi/smm.h"

namespace simdxe {

class DxeSystem {
 public:
  DxeSystem();
  ~DxeSystem();
  DxeSystem(const DxeSystem&) = delete;
  DxeSystem& operator=(const DxeSystem&) = delete;

  EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtime_services_; }
  EFI_SMM_SYSTEM_TABLE* Smst() { return &smst_; }
  EFI_SMM_BASE_PROTOCOL* SmmBase() { return &smm_base_; }

  // Handle database. Handles keep creation order; LocateProtocol returns the
  // first handle's instance.
  EFI_HANDLE NewHandle();
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* iface);
  void* Find(const EFI_GUID& guid) const;
  void* OnHandle(EFI_HANDLE handle, const EFI_GUID& guid) const;
  size_t InstallCount(const EFI_GUID& guid) const;
  // Takes a protocol off a handle (EFI_NOT_FOUND when it is not there).
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid);

  // Pool: every AllocatePool is accounted until its FreePool.
  size_t OutstandingPool() const { return pool_.Outstanding(); }
  size_t PoolAllocations() const { return pool_.Allocations(); }
  void FailAllocations(bool fail) { pool_.fail = fail; }

  // The device the image was loaded from and the image's handle with its
  // loaded-image protocol (FilePath = a media file-path node and the end node).
  EFI_HANDLE DeviceHandle() const { return device_handle_; }
  EFI_HANDLE CreateImageHandle(const std::vector<uint8_t>& file_path);
  const std::vector<uint8_t>& DevicePathBytes() const { return device_path_; }
  const std::vector<uint8_t>& FilePathBytes() const { return file_path_; }

  // SMRAM pool of the SMM system table, accounted apart from the boot pool.
  size_t OutstandingSmramPool() const { return smram_pool_.Outstanding(); }
  size_t SmramPoolBytes() const { return smram_pool_.Bytes(); }
  size_t SmramAllocations() const { return smram_pool_.Allocations(); }
  void FailSmramAllocations(bool fail) { smram_pool_.fail = fail; }

  // SMM base protocol and SMM system table.
  void InstallSmmBase();
  void SetInSmm(bool in_smm) { in_smm_ = in_smm; }
  void AddSmmConfigTable(const EFI_GUID& guid, void* table);
  void FailGetSmstLocation(EFI_STATUS status) { smst_failure_ = status; }
  void InstallStatusCode();
  EFI_SMM_STATUS_CODE_PROTOCOL* StatusCode() { return &status_code_; }
  // Replaces what Register does once it has checked its arguments as a core
  // would (default: load a second copy of the driver).
  std::function<EFI_STATUS(const std::vector<uint8_t>& path)> on_register;
  // Full paths handed to Register, as bytes through their end node.
  const std::vector<std::vector<uint8_t>>& RegisteredPaths() const { return registered_; }
  EFI_STATUS SmmEntryStatus() const { return smm_entry_status_; }
  void FailInstall(EFI_STATUS status) { install_failure_ = status; }

  // Loads the driver shared object as the boot-time copy and calls its entry
  // outside SMM; Register loads a second, separate copy and calls it in SMM.
  // Empty status message in *error when the object cannot be loaded.
  EFI_STATUS StartDriver(const std::string& shared_object, std::string* error);
  struct LoadedCopy {
    void* library = nullptr;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    EFI_HANDLE image = nullptr;
    std::string file;  // temporary copy when copies are separated by file name
  };
  const std::deque<LoadedCopy>& Copies() const { return copies_; }
  // Looks a symbol up in one loaded copy (tests use it to tell the copies' data apart).
  void* CopySymbol(size_t copy, const char* name) const;

  static DxeSystem* Current();

 private:
  struct Handle {
    std::vector<std::pair<EFI_GUID, void*>> protocols;
  };
  Handle* ToHandle(EFI_HANDLE h) const;
  // Whether a full path names a file on a device of the handle database.
  bool FindsFile(const std::vector<uint8_t>& path) const;
  // Another copy of the driver into copies_; else the problem.
  [[nodiscard]] std::optional<std::string> LoadCopy();

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  static EFI_STATUS EFIAPI FreePool(VOID* buffer);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID* buffer);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* guid, VOID* registration, VOID** iface);
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...);
  static EFI_STATUS EFIAPI Register(EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path, VOID* source,
                                    UINTN source_size, EFI_HANDLE* image, BOOLEAN legacy);
  static EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* in_smm);
  static EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE** smst);

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SMM_SYSTEM_TABLE smst_{};
  EFI_SMM_BASE_PROTOCOL smm_base_{};
  EFI_SMM_STATUS_CODE_PROTOCOL status_code_{};
  std::vector<EFI_CONFIGURATION_TABLE> smm_config_;
  std::deque<Handle> handles_;
  sim::Pool pool_;
  sim::Pool smram_pool_;
  EFI_STATUS install_failure_ = EFI_SUCCESS;
  EFI_STATUS smst_failure_ = EFI_SUCCESS;
  bool in_smm_ = false;
  EFI_STATUS smm_entry_status_ = EFI_NOT_READY;
  EFI_HANDLE device_handle_ = nullptr;
  std::vector<uint8_t> device_path_;
  std::vector<uint8_t> file_path_;
  std::deque<std::vector<uint8_t>> image_paths_;
  std::deque<EFI_LOADED_IMAGE_PROTOCOL> loaded_images_;
  std::vector<std::vector<uint8_t>> registered_;
  std::string shared_object_;
  std::deque<LoadedCopy> copies_;
  DxeSystem* previous_ = nullptr;
};

// Bytes of a device path through its end node (at most `limit` bytes).
std::vector<uint8_t> DevicePathBytes(const void* path, size_t limit = 4096);
// A media file-path node for `name` followed by the end node.
std::vector<uint8_t> FilePathNode(const std::u16string& name);

}  // namespace simdxe
