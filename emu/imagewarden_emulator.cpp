// ImageWarden on the emulated x64 processor.
#include "emu/imagewarden_emulator.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "emu/cpu.h"
#include "emu/file_io.h"
#include "emu/fv.h"
#include "emu/image_files.h"
#include "imagewarden/verify/crypto_service.h"
#include "imagewarden/verify/verification_service.h"
#include "sim/crypto/crypto_service.h"
#include "sim/dxe/dxe_system.h"
#include "sim/pei/low_memory.h"

namespace emu {
namespace {

constexpr size_t kArenaSize = 32u << 20;  // both copies, pool, stack, a MaxImageSize capsule
constexpr size_t kStackSize = 256u << 10;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
constexpr EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kVerifyGuid = CAPSULE_VERIFY_PROTOCOL_GUID;

class Guest {
 public:
  Guest(const ImageWardenImage& image, uint64_t limit) : image_(image), cpu_(Cpu::Arch::X64, limit) {
    cpu_.MapIdentity(arena_.base(), arena_.size(), Cpu::kRead | Cpu::kWrite | Cpu::kExec, "dxe-ram");
    uint8_t* stack = static_cast<uint8_t*>(arena_.Allocate(kStackSize, 4096));
    cpu_.set_stack((uint64_t)(uintptr_t)(stack + kStackSize - 64));
    BuildTables();
  }

  ImageWardenRun Run(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& root_key) {
    ImageWardenRun run;
    crypto_.StoreRootKey(root_key);
    EFI_HANDLE h = nullptr;
    dxe_.Install(&h, kCryptoGuid, crypto_mirror_);
    h = nullptr;
    dxe_.Install(&h, kSmmBaseGuid, smm_base_);
    try {
      uint64_t entry = LoadCopy();
      EFI_HANDLE image = ImageHandle(file_path_);
      in_smm_ = false;
      run.start_status = cpu_.Call(entry, {(uint64_t)(uintptr_t)image, Addr(st_)});
      auto* protocol = static_cast<CapsuleVerifyProtocol*>(dxe_.Find(kVerifyGuid));
      if (EFI_ERROR(run.start_status) || protocol == nullptr || copies_ != 2) {
        run.error = "driver start-up failed: status " + std::to_string(run.start_status);
      } else {
        run.started = true;
        uint8_t* buffer = static_cast<uint8_t*>(arena_.Allocate(capsule.size() ? capsule.size() : 1, 16));
        if (!capsule.empty()) std::memcpy(buffer, capsule.data(), capsule.size());
        run.status = cpu_.Call((uint64_t)(uintptr_t)protocol->VerifyCapsule, {(uint64_t)(uintptr_t)buffer});
      }
    } catch (const EmulationFault& e) {
      run.started = false;
      run.error = e.what();
    }
    run.instructions = cpu_.instructions();
    run.crypto_verify = crypto_.calls().verify;
    run.crypto_hash = crypto_.calls().hash;
    run.crypto_get_key = crypto_.calls().get_key;
    return run;
  }

 private:
  static uint64_t Addr(const void* p) { return (uint64_t)(uintptr_t)p; }
  // A guest pointer the host may follow: inside the arena.
  template <typename T>
  T* At(uint64_t a, size_t n = sizeof(T)) {
    uint64_t base = Addr(arena_.base());
    if (a < base || a + n > base + arena_.size()) {
      throw EmulationFault("the driver passed a pointer outside its memory: " + std::to_string(a));
    }
    return reinterpret_cast<T*>(a);
  }
  template <typename T>
  T* New() {
    return arena_.New<T>();
  }
  // Every pointer-sized slot after the header traps as unserved until named.
  void Unserved(void* table, size_t header, size_t size, const std::string& what) {
    auto* slots = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(table) + header);
    for (size_t i = 0; i < (size - header) / 8; ++i) {
      std::string name = what + " slot " + std::to_string(i);
      slots[i] = cpu_.AddTrap(name, [name]() -> uint64_t {
        throw EmulationFault("the driver called " + name + ", which the emulated firmware does not serve");
      });
    }
  }
  template <typename F>
  F Trap(const std::string& name, Cpu::Serve serve) {
    return reinterpret_cast<F>(cpu_.AddTrap(name, std::move(serve)));
  }

  void BuildTables() {
    bs_ = New<EFI_BOOT_SERVICES>();
    Unserved(bs_, sizeof(EFI_TABLE_HEADER), sizeof(EFI_BOOT_SERVICES), "boot services");
    bs_->Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
    bs_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    bs_->AllocatePool = Trap<EFI_ALLOCATE_POOL>("AllocatePool", [this] {
      UINTN size = cpu_.Arg(1);
      uint64_t out = cpu_.Arg(2);
      if (out == 0) return EFI_INVALID_PARAMETER;
      void* block = nullptr;
      EFI_STATUS s = pool_.Allocate(size, &block, [this](size_t n) { return arena_.Allocate(n, 8); });
      if (!EFI_ERROR(s)) *At<VOID*>(out) = block;
      return s;
    });
    bs_->FreePool = Trap<EFI_FREE_POOL>("FreePool", [this] {
      // Arena memory is not reused: a use after free still reads old bytes.
      return pool_.Free((void*)(uintptr_t)cpu_.Arg(0));
    });
    bs_->HandleProtocol = Trap<EFI_HANDLE_PROTOCOL>("HandleProtocol", [this] {
      uint64_t guid = cpu_.Arg(1), out = cpu_.Arg(2);
      if (guid == 0 || out == 0) return EFI_INVALID_PARAMETER;
      void* found = dxe_.OnHandle((EFI_HANDLE)(uintptr_t)cpu_.Arg(0), *At<EFI_GUID>(guid));
      if (found == nullptr) return EFI_UNSUPPORTED;
      *At<VOID*>(out) = found;
      return EFI_SUCCESS;
    });
    bs_->LocateProtocol = Trap<EFI_LOCATE_PROTOCOL>("LocateProtocol", [this] {
      uint64_t guid = cpu_.Arg(0), out = cpu_.Arg(2);
      if (guid == 0 || out == 0) return EFI_INVALID_PARAMETER;
      void* found = dxe_.Find(*At<EFI_GUID>(guid));
      if (found == nullptr) return EFI_NOT_FOUND;
      *At<VOID*>(out) = found;
      return EFI_SUCCESS;
    });
    bs_->InstallMultipleProtocolInterfaces =
        Trap<EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES>("InstallMultipleProtocolInterfaces", [this] {
          uint64_t handle_at = cpu_.Arg(0);
          if (handle_at == 0) return EFI_INVALID_PARAMETER;
          EFI_HANDLE target = *At<EFI_HANDLE>(handle_at);
          for (unsigned i = 1; i < 64; i += 2) {
            uint64_t guid = cpu_.Arg(i);
            if (guid == 0) {
              *At<EFI_HANDLE>(handle_at) = target;
              return EFI_SUCCESS;
            }
            EFI_STATUS s = dxe_.Install(&target, *At<EFI_GUID>(guid), (void*)(uintptr_t)cpu_.Arg(i + 1));
            if (EFI_ERROR(s)) return s;
          }
          return EFI_INVALID_PARAMETER;
        });

    rt_ = New<EFI_RUNTIME_SERVICES>();
    rt_->Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
    st_ = New<EFI_SYSTEM_TABLE>();
    st_->Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
    st_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    st_->BootServices = bs_;
    st_->RuntimeServices = rt_;

    smst_ = New<EFI_SMM_SYSTEM_TABLE>();
    smst_->Hdr.Signature = 0x54534d53ull;  // "SMST"
    Unserved(smst_, offsetof(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable),
             offsetof(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu), "SMM system table");
    // SMRAM pool: its own accounting, apart from the boot-services pool.
    smst_->SmmAllocatePool = Trap<EFI_ALLOCATE_POOL>("SmmAllocatePool", [this] {
      UINTN size = cpu_.Arg(1);
      uint64_t out = cpu_.Arg(2);
      if (out == 0) return EFI_INVALID_PARAMETER;
      void* block = nullptr;
      EFI_STATUS s = smram_pool_.Allocate(size, &block, [this](size_t n) { return arena_.Allocate(n, 8); });
      if (!EFI_ERROR(s)) *At<VOID*>(out) = block;
      return s;
    });
    smst_->SmmFreePool = Trap<EFI_FREE_POOL>("SmmFreePool", [this] {
      return smram_pool_.Free((void*)(uintptr_t)cpu_.Arg(0));
    });
    smm_base_ = New<EFI_SMM_BASE_PROTOCOL>();
    Unserved(smm_base_, 0, sizeof(EFI_SMM_BASE_PROTOCOL), "SMM base protocol");
    smm_base_->Register = Trap<EFI_SMM_REGISTER_HANDLER>("Register", [this] { return Register(); });
    smm_base_->InSmm = Trap<EFI_SMM_INSIDE_OUT>("InSmm", [this] {
      if (cpu_.Arg(1) == 0) return EFI_INVALID_PARAMETER;
      *At<BOOLEAN>(cpu_.Arg(1)) = in_smm_ ? TRUE : FALSE;
      return EFI_SUCCESS;
    });
    smm_base_->GetSmstLocation = Trap<EFI_SMM_GET_SMST_LOCATION>("GetSmstLocation", [this] {
      if (cpu_.Arg(1) == 0) return EFI_INVALID_PARAMETER;
      *At<EFI_SMM_SYSTEM_TABLE*>(cpu_.Arg(1)) = smst_;
      return EFI_SUCCESS;
    });

    // The crypto service: the sim/crypto instance behind trap slots.
    crypto_mirror_ = New<CryptoServiceProtocol>();
    Unserved(crypto_mirror_, 0, sizeof(CryptoServiceProtocol), "crypto service");
    CryptoServiceProtocol* host = crypto_.Protocol();
    crypto_mirror_->VerifySignature = Trap<CRYPTO_VERIFY_SIGNATURE>("VerifySignature", [this, host] {
      return host->VerifySignature(host, (CryptoBlob*)cpu_.Arg(1), (CryptoBlob*)cpu_.Arg(2),
                                   (const VOID*)cpu_.Arg(3), cpu_.Arg(4), (UINT32)cpu_.Arg(5));
    });
    crypto_mirror_->HashData = Trap<CRYPTO_HASH_DATA>("HashData", [this, host] {
      return host->HashData(host, (const EFI_GUID*)cpu_.Arg(1), cpu_.Arg(2), (const VOID* const*)cpu_.Arg(3),
                            (const UINTN*)cpu_.Arg(4), (VOID*)cpu_.Arg(5));
    });
    crypto_mirror_->GetKey = Trap<CRYPTO_GET_KEY>("GetKey", [this, host] {
      return host->GetKey(host, (CryptoBlob*)cpu_.Arg(1), (const EFI_GUID*)cpu_.Arg(2), cpu_.Arg(3),
                          (UINT32)cpu_.Arg(4));
    });

    // The device the image came from: PciRoot(0)/Pci(0x1F,0x2).
    static const uint8_t device_path[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                                          0x00, 0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
    device_ = dxe_.NewHandle();
    dxe_.Install(&device_, kDevicePathGuid, Copy(device_path, sizeof device_path));
    auto fp = simdxe::FilePathNode(u"\\ImageWarden.efi");
    file_path_.assign(fp.begin(), fp.end());
  }

  void* Copy(const void* data, size_t n) {
    void* p = arena_.Allocate(n, 8);
    std::memcpy(p, data, n);
    return p;
  }

  EFI_HANDLE ImageHandle(const std::vector<uint8_t>& path) {
    auto* loaded = New<EFI_LOADED_IMAGE_PROTOCOL>();
    loaded->Revision = 0x1000;
    loaded->SystemTable = st_;
    loaded->DeviceHandle = device_;
    loaded->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Copy(path.data(), path.size()));
    loaded->ImageBase = last_base_;
    loaded->ImageSize = image_.pe.size_of_image;
    loaded->ImageCodeType = EfiBootServicesCode;
    loaded->ImageDataType = EfiBootServicesData;
    EFI_HANDLE h = nullptr;
    dxe_.Install(&h, kLoadedImageGuid, loaded);
    return h;
  }

  // One more copy of the image, at its own address, with its own data.
  uint64_t LoadCopy() {
    uint8_t* base = static_cast<uint8_t*>(arena_.Allocate(image_.pe.size_of_image, 4096));
    std::vector<uint8_t> laid;
    std::string error;
    if (!image_.pe.Load(Addr(base), &laid, &error)) throw EmulationFault(error);
    std::memcpy(base, laid.data(), laid.size());
    cpu_.WatchCode(Addr(base), Addr(base) + image_.pe.size_of_image);
    last_base_ = base;
    ++copies_;
    return Addr(base) + image_.pe.entry_rva;
  }

  // The SMM core loads the image again into SMRAM and runs its entry in SMM.
  uint64_t Register() {
    uint64_t path = cpu_.Arg(1), image_out = cpu_.Arg(4);
    if (path == 0 || image_out == 0) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> bytes = simdxe::DevicePathBytes(At<uint8_t>(path, 4), 4096);
    uint64_t entry = LoadCopy();
    EFI_HANDLE smram = ImageHandle(bytes);
    *At<EFI_HANDLE>(image_out) = smram;
    in_smm_ = true;
    uint64_t status = cpu_.Call(entry, {Addr(smram), Addr(st_)});
    in_smm_ = false;
    return status;
  }

  const ImageWardenImage& image_;
  sim::LowMemory arena_{kArenaSize};
  Cpu cpu_;
  simdxe::DxeSystem dxe_;
  simcrypto::CryptoService crypto_;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_SMM_SYSTEM_TABLE* smst_ = nullptr;
  EFI_SMM_BASE_PROTOCOL* smm_base_ = nullptr;
  CryptoServiceProtocol* crypto_mirror_ = nullptr;
  EFI_HANDLE device_ = nullptr;
  std::vector<uint8_t> file_path_;
  sim::Pool pool_;
  sim::Pool smram_pool_;
  bool in_smm_ = false;
  int copies_ = 0;
  void* last_base_ = nullptr;
};

}  // namespace

std::optional<ImageWardenImage> LoadImageWarden(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, kMaxImageFile, &bytes, error)) return std::nullopt;
  std::vector<uint8_t> pe_bytes;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    pe_bytes = bytes;
  } else {
    auto files = fv::ParseVolume(bytes, error);
    if (!files) {
      *error = path + ": neither a PE image nor a firmware volume (" + *error + ")";
      return std::nullopt;
    }
    for (const auto& f : *files) {
      if (f.type != fv::kFileTypeDriver || std::memcmp(&f.name, &kImageWardenFileGuid, 16) != 0) continue;
      if (!f.header_checksum_ok || !f.data_checksum_ok) {
        *error = path + ": the ImageWarden file fails its checksum";
        return std::nullopt;
      }
      for (const auto& s : f.sections) {
        if (s.type == fv::kSectionPe32) pe_bytes = s.data;
      }
    }
    if (pe_bytes.empty()) {
      *error = path + ": no ImageWarden driver with a PE32 section in the volume";
      return std::nullopt;
    }
  }
  auto pe = PeImage::Parse(pe_bytes, error);
  if (!pe) {
    *error = path + ": " + *error;
    return std::nullopt;
  }
  if (pe->machine != 0x8664 || !pe->pe32_plus || pe->reloc_size == 0) {
    *error = path + ": not a relocatable x64 PE32+ image";
    return std::nullopt;
  }
  ImageWardenImage img{std::move(*pe), 0};
  for (const auto& s : img.pe.sections) {
    if (s.characteristics & 0x80000000u) img.smram_data_size += std::max(s.virtual_size, s.raw_size);
  }
  return img;
}

ImageWardenRun VerifyWithImage(const ImageWardenImage& image, const std::vector<uint8_t>& capsule,
                               const std::vector<uint8_t>& root_key, uint64_t instruction_limit) {
  Guest guest(image, instruction_limit);
  return guest.Run(capsule, root_key);
}

}  // namespace emu
