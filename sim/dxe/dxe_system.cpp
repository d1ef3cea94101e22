// The DXE/SMM environment. Copies of the driver are kept apart the way SMRAM
// keeps them apart on a board: each copy has its own module data. Normally
// each copy is loaded into its own link-map namespace (dlmopen); sanitizer
// runtimes do not follow objects into new namespaces, so sanitizer builds
// load each copy from its own file name instead, with the same effect.
#include "sim/dxe/dxe_system.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/files/guid_text.h"

namespace simdxe {
namespace {

// Plays the firmware around a driver built as a shared object: it fills the boot, runtime and SMM
// tables, keeps a database of handles with protocols, and loads and enters copies of the driver.
// StartDriver runs the first copy; when the driver calls Register, a second copy is loaded and run
// with in_smm_ set before Register returns, unless the on_register hook takes over. Most table
// functions get no pointer to their system, so they find it through g_current, which the
// constructor sets and the destructor restores.
DxeSystem* g_current = nullptr;

constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
constexpr EFI_GUID kStatusCodeGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;


// Used for slots that callers reach with various argument lists. On x64 the caller cleans up its
// own arguments, so ignoring them does no harm.
EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

}  // namespace

// Copies whole nodes up to and including the end node. Each node starts with type, subtype and a
// 16-bit little-endian length that counts these 4 bytes too. A node that is too short or runs past
// limit ends the copy, and the result then has no end node.
std::vector<uint8_t> DevicePathBytes(const void* path, size_t limit) {
  const uint8_t* p = static_cast<const uint8_t*>(path);
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 4 <= limit) {
    size_t length = p[at + 2] | (p[at + 3] << 8);
    bool end = p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // The end node counts as 4 bytes whatever its length field says.
    if (end) length = 4;
    // A length below 4 cannot hold the header, and a length of 0 would keep the loop on the same
    // node.
    if (length < 4 || at + length > limit) break;
    out.insert(out.end(), p + at, p + at + length);
    at += length;
    if (end) break;
  }
  return out;
}

std::vector<uint8_t> FilePathNode(const std::u16string& name) {
  size_t length = 4 + (name.size() + 1) * 2;
  std::vector<uint8_t> node = {0x04, 0x04, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  for (char16_t c : name) {
    node.push_back(static_cast<uint8_t>(c));
    node.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The two zeros are the name's terminator, which the length field includes; the last four bytes
  // are the end node, which it does not.
  node.insert(node.end(), {0, 0, 0x7F, 0xFF, 0x04, 0x00});
  return node;
}

DxeSystem::DxeSystem() {
  // Systems can nest: the newest is current and its destructor brings back the one before. They
  // have to be destroyed in reverse order of construction.
  previous_ = g_current;
  g_current = this;
  boot_services_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  boot_services_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  boot_services_.AllocatePool = AllocatePool;
  boot_services_.FreePool = FreePool;
  boot_services_.HandleProtocol = HandleProtocol;
  boot_services_.LocateProtocol = LocateProtocol;
  boot_services_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  runtime_services_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  system_table_.Hdr.Signature = 0x5453595320494249ull;      // "IBI SYST"
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;

  smm_base_.Register = Register;
  smm_base_.InSmm = InSmm;
  smm_base_.GetSmstLocation = GetSmstLocation;
  // These slots are typed as plain pointers. Filling them means that a driver calling one gets an
  // error status and does not jump to null.
  smm_base_.UnRegister = reinterpret_cast<VOID*>(&Unsupported);
  smm_base_.Communicate = reinterpret_cast<VOID*>(&Unsupported);
  smm_base_.RegisterCallback = reinterpret_cast<VOID*>(&Unsupported);
  smm_base_.SmmAllocatePool = reinterpret_cast<VOID*>(&Unsupported);
  smm_base_.SmmFreePool = reinterpret_cast<VOID*>(&Unsupported);
  smst_.Hdr.Signature = 0x54534d53ull;  // "SMST"
  smst_.SmmAllocatePool = SmmAllocatePool;
  smst_.SmmFreePool = SmmFreePool;
  status_code_.ReportStatusCode = reinterpret_cast<VOID*>(&Unsupported);

  // The image came from PciRoot(0)/Pci(0x1F,0x2): ACPI node, PCI node, end.
  device_path_ = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                  0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
  device_handle_ = NewHandle();
  // The database keeps the raw address of these bytes, so device_path_ must not be resized
  // afterwards.
  Install(&device_handle_, kDevicePathGuid, device_path_.data());
  // Holds the file part only. A path given to Register needs the device's nodes in front of it, or
  // FindsFile refuses it.
  file_path_ = FilePathNode(u"\\ImageWarden.efi");
}

DxeSystem::~DxeSystem() {
  // Libraries are closed, newest first, while the pools and g_current are still in place, so code
  // that runs during unloading can still reach the services.
  for (auto it = copies_.rbegin(); it != copies_.rend(); ++it) {
    if (it->library) dlclose(it->library);
    if (!it->file.empty()) std::filesystem::remove(it->file);
  }
  // Releases what the driver did not free itself.
  pool_.ReleaseAll([](void* b) { std::free(b); });
  smram_pool_.ReleaseAll([](void* b) { std::free(b); });
  g_current = previous_;
}

DxeSystem* DxeSystem::Current() { return g_current; }

// A handle is the address of its element, so handles_ must be a container that does not move
// elements as it grows.
EFI_HANDLE DxeSystem::NewHandle() {
  handles_.emplace_back();
  return &handles_.back();
}

// Compares addresses and never follows h, so a stale or made-up handle gives null and is not
// dereferenced.
DxeSystem::Handle* DxeSystem::ToHandle(EFI_HANDLE h) const {
  for (const Handle& handle : handles_) {
    if (&handle == h) return const_cast<Handle*>(&handle);
  }
  return nullptr;
}

// A null *handle asks for a new handle, which is written back. A GUID can be on a handle only
// once, but different handles may carry the same one.
EFI_STATUS DxeSystem::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* iface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) *handle = NewHandle();
  Handle* h = ToHandle(*handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (auto& [g, i] : h->protocols) {
    if (sim::SameGuid(g, guid)) return EFI_INVALID_PARAMETER;  // already on this handle
  }
  h->protocols.emplace_back(guid, iface);
  return EFI_SUCCESS;
}

// The oldest handle with the GUID wins. An interface installed as null looks the same as a missing
// one.
void* DxeSystem::Find(const EFI_GUID& guid) const {
  for (const Handle& h : handles_) {
    for (auto& [g, i] : h.protocols) {
      if (sim::SameGuid(g, guid)) return i;
    }
  }
  return nullptr;
}

void* DxeSystem::OnHandle(EFI_HANDLE handle, const EFI_GUID& guid) const {
  const Handle* h = ToHandle(handle);
  if (h == nullptr) return nullptr;
  for (auto& [g, i] : h->protocols) {
    if (sim::SameGuid(g, guid)) return i;
  }
  return nullptr;
}

// As a handle carries a GUID at most once, this is also the number of handles that have it.
size_t DxeSystem::InstallCount(const EFI_GUID& guid) const {
  size_t n = 0;
  for (const Handle& h : handles_) {
    for (auto& [g, i] : h.protocols) n += sim::SameGuid(g, guid);
  }
  return n;
}

// The path is copied first because the loaded-image record points into the copy, and the database
// in turn points at the record. Both have to stay in place while the image handle is in use.
EFI_HANDLE DxeSystem::CreateImageHandle(const std::vector<uint8_t>& file_path) {
  image_paths_.push_back(file_path);
  EFI_LOADED_IMAGE_PROTOCOL& loaded = loaded_images_.emplace_back();
  loaded.Revision = 0x1000;
  loaded.SystemTable = &system_table_;
  loaded.DeviceHandle = device_handle_;
  loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image_paths_.back().data());
  loaded.ImageCodeType = EfiBootServicesCode;
  loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE image = NewHandle();
  Install(&image, kLoadedImageGuid, &loaded);
  return image;
}

EFI_STATUS DxeSystem::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid) {
  Handle* h = ToHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    if (sim::SameGuid(it->first, guid)) {
      // Erasing invalidates the iterator, so the function returns at once.
      h->protocols.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool DxeSystem::FindsFile(const std::vector<uint8_t>& path) const {
  // The device part must be the path of a device in the handle database, the
  // rest a media file-path node (type 4, subtype 4).
  for (const Handle& h : handles_) {
    for (auto& [g, iface] : h.protocols) {
      if (!sim::SameGuid(g, kDevicePathGuid)) continue;
      std::vector<uint8_t> device = simdxe::DevicePathBytes(iface);
      // Keeps the subtraction below from wrapping when no complete node could be read.
      if (device.size() < 4) continue;
      const size_t prefix = device.size() - 4;  // without its end node
      // Asks for at least 4 bytes after the prefix, so the type and subtype can be read. For the
      // built-in device path, 22 bytes long, the prefix is 18 and the file node's type is expected
      // at path[18].
      if (path.size() < prefix + 4 || !std::equal(device.begin(), device.begin() + prefix, path.begin())) continue;
      if (path[prefix] == 0x04 && path[prefix + 1] == 0x04) return true;
    }
  }
  return false;
}

// Until this is called, LocateProtocol answers EFI_NOT_FOUND for the SMM base protocol.
void DxeSystem::InstallSmmBase() {
  EFI_HANDLE h = nullptr;
  Install(&h, kSmmBaseGuid, &smm_base_);
}

void DxeSystem::InstallStatusCode() {
  EFI_HANDLE h = nullptr;
  Install(&h, kStatusCodeGuid, &status_code_);
}

// Adding an entry may move the array, so the table's pointer and count are set again each time. A
// pointer read from the table earlier may no longer be valid.
void DxeSystem::AddSmmConfigTable(const EFI_GUID& guid, void* table) {
  smm_config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  smst_.NumberOfTableEntries = smm_config_.size();
  smst_.SmmConfigurationTable = smm_config_.data();
}

// Returns nothing on success and the problem otherwise, so a true result means failure. A failed
// load adds nothing to copies_ and removes its temporary file.
std::optional<std::string> DxeSystem::LoadCopy() {
  LoadedCopy copy;
#if defined(SIM_DXE_COPY_PER_FILE)
  // The loader gives back the same object when one file is opened twice, so each copy needs its
  // own name. Process id, object address and copy index keep apart processes, systems and the
  // copies within one system.
  std::string file = (std::filesystem::temp_directory_path() /
                      ("imagewarden-copy-" + std::to_string(getpid()) + "-" +
                       std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(copies_.size()) +
                       ".so"))
                         .string();
  std::error_code ec;
  std::filesystem::copy_file(shared_object_, file, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    return shared_object_ + ": " + ec.message();
  }
  copy.file = file;
  copy.library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
#else
  // A new namespace gives the copy its own globals although the file is the same.
  copy.library = dlmopen(LM_ID_NEWLM, shared_object_.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (copy.library == nullptr) {
    // Fetched before the clean-up, since dlerror reports an error only once and later loader calls
    // can replace it.
    const char* why = dlerror();
    if (!copy.file.empty()) std::filesystem::remove(copy.file);
    return std::string(why ? why : "cannot load driver");
  }
  copy.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(copy.library, "DriverEntry"));
  if (copy.entry == nullptr) {
    dlclose(copy.library);
    if (!copy.file.empty()) std::filesystem::remove(copy.file);
    return shared_object_ + ": no DriverEntry";
  }
  copies_.push_back(copy);
  return std::nullopt;
}

void* DxeSystem::CopySymbol(size_t copy, const char* name) const {
  if (copy >= copies_.size()) return nullptr;
  return dlsym(copies_[copy].library, name);
}

EFI_STATUS DxeSystem::StartDriver(const std::string& shared_object, std::string* error) {
  // Kept because Register loads its copy from the same file.
  shared_object_ = shared_object;
  if (auto problem = LoadCopy()) {
    *error = *problem;
    return EFI_LOAD_ERROR;
  }
  LoadedCopy& boot = copies_.back();
  boot.image = CreateImageHandle(file_path_);
  in_smm_ = false;
  // The entry may call Register, which appends to copies_, so boot must not be used after this
  // call.
  return boot.entry(boot.image, &system_table_);
}

// The memory type is ignored. Blocks are tracked in pool_, separately from those of
// SmmAllocatePool.
EFI_STATUS EFIAPI DxeSystem::AllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  DxeSystem* self = g_current;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  return self->pool_.Allocate(size, buffer, [](size_t n) { return std::malloc(n); });
}

EFI_STATUS EFIAPI DxeSystem::FreePool(VOID* buffer) {
  DxeSystem* self = g_current;
  return self->pool_.Free(buffer, [](void* b) { std::free(b); });
}

// SMRAM on the host is ordinary heap of exactly the size asked for, so a
// sanitizer sees a driver that reads or writes past its block.
EFI_STATUS EFIAPI DxeSystem::SmmAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  DxeSystem* self = g_current;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  return self->smram_pool_.Allocate(size, buffer, [](size_t n) { return std::malloc(n); });
}

EFI_STATUS EFIAPI DxeSystem::SmmFreePool(VOID* buffer) {
  DxeSystem* self = g_current;
  return self->smram_pool_.Free(buffer, [](void* b) { std::free(b); });
}

EFI_STATUS EFIAPI DxeSystem::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface) {
  DxeSystem* self = g_current;
  // An unknown handle is an invalid parameter, while a known handle without the protocol is
  // EFI_UNSUPPORTED.
  if (guid == nullptr || iface == nullptr || self->ToHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  void* found = self->OnHandle(handle, *guid);
  if (found == nullptr) return EFI_UNSUPPORTED;
  *iface = found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeSystem::LocateProtocol(const EFI_GUID* guid, VOID*, VOID** iface) {
  DxeSystem* self = g_current;
  if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  void* found = self->Find(*guid);
  if (found == nullptr) return EFI_NOT_FOUND;
  *iface = found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeSystem::InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  DxeSystem* self = g_current;
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  // EFIAPI functions use the Microsoft calling convention, so the ordinary va_list macros would
  // look for the arguments in the wrong places.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (;;) {
    const EFI_GUID* guid = __builtin_va_arg(args, const EFI_GUID*);
    // A null GUID ends the list, and callers have to supply it.
    if (guid == nullptr) break;
    pairs.emplace_back(guid, __builtin_va_arg(args, void*));
  }
  __builtin_ms_va_end(args);
  // A failure set in advance is returned before anything is installed.
  if (self->install_failure_ != EFI_SUCCESS) return self->install_failure_;
  // Works on a local handle, so the caller's variable changes only when every pair was accepted.
  // The first pair may create the handle and the later ones then join it.
  EFI_HANDLE target = *handle;
  for (auto& [guid, iface] : pairs) {
    EFI_STATUS status = self->Install(&target, *guid, iface);
    if (EFI_ERROR(status)) return status;
  }
  *handle = target;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeSystem::Register(EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* path, VOID* source,
                                      UINTN source_size, EFI_HANDLE* image, BOOLEAN legacy) {
  DxeSystem* self = g_current;
  // As the core checks its arguments: a source buffer would be loaded instead
  // of the path, and this core loads images from their file only; a size
  // without a buffer is an error; legacy (16-bit) images are not loaded.
  if (path == nullptr || image == nullptr || (source == nullptr && source_size != 0)) return EFI_INVALID_PARAMETER;
  if (source != nullptr || legacy) return EFI_UNSUPPORTED;
  std::vector<uint8_t> bytes = simdxe::DevicePathBytes(path);
  // Recorded before the lookup, so paths that are then refused appear in registered_ as well.
  self->registered_.push_back(bytes);
  if (!self->FindsFile(bytes)) return EFI_NOT_FOUND;
  // A hook replaces loading altogether, and its status goes straight back to the driver.
  if (self->on_register) return self->on_register(bytes);
  // The SMM core loads the image again into SMRAM and runs its entry in SMM.
  if (self->shared_object_.empty() || self->LoadCopy()) return EFI_LOAD_ERROR;
  LoadedCopy& smram = self->copies_.back();
  // The SMRAM image carries the path the driver registered, device nodes included, whereas the
  // first copy has the file part only.
  smram.image = self->CreateImageHandle(bytes);
  *image = smram.image;
  // Set only around the entry call, so InSmm answers TRUE to this copy and FALSE again once
  // control returns to the first one.
  self->in_smm_ = true;
  self->smm_entry_status_ = smram.entry(smram.image, &self->system_table_);
  self->in_smm_ = false;
  // The entry's own status is what the caller of Register sees, so a failure inside SMM reaches
  // the first copy.
  return self->smm_entry_status_;
}

EFI_STATUS EFIAPI DxeSystem::InSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* in_smm) {
  if (in_smm == nullptr) return EFI_INVALID_PARAMETER;
  *in_smm = g_current->in_smm_ ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeSystem::GetSmstLocation(EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE** smst) {
  DxeSystem* self = g_current;
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  // A failure set in advance leaves *smst untouched.
  if (self->smst_failure_ != EFI_SUCCESS) return self->smst_failure_;
  *smst = &self->smst_;
  return EFI_SUCCESS;
}

}  // namespace simdxe
