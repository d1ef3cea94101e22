// ImageWarden on the emulated x64 processor.
#include "emu/imagewarden_emulator.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>

#include <unicorn/unicorn.h>

#include "emu/cpu.h"
#include "emu/file_io.h"
#include "emu/fv.h"
#include "emu/gdb_stub.h"
#include "emu/image_files.h"
#include "imagewarden/verify/crypto_service.h"
#include "imagewarden/verify/verification_service.h"
#include "sim/crypto/crypto_service.h"
#include "sim/dxe/dxe_system.h"
#include "sim/files/hex.h"
#include "sim/pei/low_memory.h"
#include "sim/pool/pool.h"

namespace emu {
namespace {

// The driver's memory, one arena, lowest address first:
//
//   +---------------------+ base
//   | stack, service      |  RW   256 KiB stack, the tables the firmware hands
//   | tables, records     |       the driver, loaded-image records, paths
//   +---------------------+
//   | boot-time copy      |  by section: headers R, code RX, data RW, the rest
//   +---------------------+  R; SizeOfImage, page aligned
//   | SMRAM copy          |  the same
//   +---------------------+
//   | pool                |  RW   boot-services and SMRAM pool
//   +---------------------+
//   | capsule             |  RW   exactly the capsule, ending at the arena's end
//   +---------------------+ base + size
//
// Only the copies' code executes, so every instruction the driver runs is
// counted, and no code is writable: a store to it (by the driver or by a
// service writing an output) ends the run naming the address and section.
constexpr size_t kPage = 4096;
// The stack is carved out of this region first, which leaves 768 KiB for the tables, loaded-image
// records and device paths.
constexpr size_t kTablesSize = 1u << 20;
constexpr size_t kStackSize = 256u << 10;
constexpr size_t kPoolSize = 16u << 20;
// What the driver can make the host keep: pool blocks and installed interfaces.
constexpr size_t kMaxPoolBlocks = 65536;
constexpr size_t kMaxInstalls = 1024;
// Register reads at most this much of a device path.
constexpr size_t kMaxDevicePath = 4096;
// Host work the driver can ask the crypto service for, per run: the real
// driver makes five calls and hashes about twice the capsule.
constexpr int kMaxCryptoCalls = 4096;
constexpr uint64_t kHashBudget = 1ull << 30;

// A bound on what the driver asks of the host, reached: the run is a hang.
struct GuestLimit : EmulationFault {
  using EmulationFault::EmulationFault;
};

constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID;
constexpr EFI_GUID kCryptoGuid = CRYPTO_SERVICE_PROTOCOL_GUID;
static_assert(sim::SameGuid(kSmmBaseGuid, emu::kSmmBaseGuid) && sim::SameGuid(kCryptoGuid, emu::kCryptoServiceGuid),
              "the dispatcher's GUIDs are the driver's");
constexpr EFI_GUID kVerifyGuid = CAPSULE_VERIFY_PROTOCOL_GUID;

// Rounds up to whole pages: 4097 becomes 8192. Zero stays zero, so the constructor passes at least
// 1 to give each region a page.
size_t PageRound(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

using sim::Hex;

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// A bump allocator over one stretch of the arena; null when it is full.
class Bump {
 public:
  Bump(uint8_t* base, size_t size) : base_(base), size_(size) {}
  // Memory comes back zeroed, and a refused request leaves used_ unchanged. The size may come
  // straight from the driver, so it is compared with the room left instead of being added, which
  // could wrap. Alignment applies to the offset, so an address is aligned only as far as base_ is.
  void* Allocate(uint64_t size, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at > size_ || size > size_ - at) return nullptr;
    used_ = at + size;
    std::memset(base_ + at, 0, size);
    return base_ + at;
  }

 private:
  uint8_t* base_;
  size_t size_;
  size_t used_ = 0;
};

class Guest {
 public:
  Guest(const ImageWardenImage& image, size_t capsule_size, uint64_t limit)
      : image_(image),
        slot_size_(PageRound(std::max<size_t>(image.pe.size_of_image, 1))),
        capsule_room_(PageRound(std::max<size_t>(capsule_size, 1))),
        arena_(kTablesSize + 2 * slot_size_ + kPoolSize + capsule_room_),
        cpu_(Cpu::Arch::X64, limit),
        tables_(Base(), kTablesSize),
        pool_(Base() + kTablesSize + 2 * slot_size_, kPoolSize) {
    uint8_t* at = Base();
    cpu_.MapIdentity(at, kTablesSize, Cpu::kRead | Cpu::kWrite, "dxe-ram");
    at += kTablesSize;
    slots_[0] = at;
    MapCopy(at, "ImageWarden boot-time copy");
    at += slot_size_;
    slots_[1] = at;
    MapCopy(at, "ImageWarden SMRAM copy");
    at += slot_size_;
    cpu_.MapIdentity(at, kPoolSize, Cpu::kRead | Cpu::kWrite, "pool");
    at += kPoolSize;
    cpu_.MapIdentity(at, capsule_room_, Cpu::kRead | Cpu::kWrite, "capsule");
    uint8_t* stack = static_cast<uint8_t*>(tables_.Allocate(kStackSize, kPage));
    cpu_.set_stack(Addr(stack + kStackSize - 64));
    BuildTables();
  }

  // The SMRAM copy first: GDB's main symbol file relocates to it.
  void Debug(GdbStub& stub, const std::string& debug_file) {
    GdbTarget t;
    t.images.push_back({"ImageWarden SMRAM copy", debug_file, image_.pe.image_base, Addr(slots_[1])});
    t.images.push_back({"ImageWarden boot-time copy", debug_file, image_.pe.image_base, Addr(slots_[0])});
    t.monitor = [](const std::string& command) -> std::optional<std::string> {
      for (const char* c : {"reg", "break-access", "clock", "trace"}) {
        if (command.rfind(c, 0) == 0) return std::string("monitor ") + c + ": the driver's board has no configuration space, clock or trace\n";
      }
      return std::nullopt;
    };
    stub.Attach(cpu_, std::move(t));
  }

  // A host CPU-time budget for the runs from now on (0: none), checked on
  // the processor's slices as LinkForge's machine checks its own.
  void set_host_time_limit(double seconds) {
    const double start = ThreadSeconds();
    cpu_.on_slice = seconds <= 0 ? std::function<void()>() : [this, seconds, start] {
      if (ThreadSeconds() - start <= seconds) return;
      const uint64_t at = cpu_.pc();
      std::ostringstream what;
      what << "host time limit of " << seconds << " s reached at " << cpu_.Where(at) << " after "
           << cpu_.instructions() << " instructions";
      throw RunLimit("host time", (uint64_t)seconds, at, what.str());
    };
  }

  ImageWardenRun Run(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& root_key) {
    ImageWardenRun run;
    crypto_.StoreRootKey(root_key);
    EFI_HANDLE h = nullptr;
    dxe_.Install(&h, kCryptoGuid, crypto_mirror_);
    h = nullptr;
    dxe_.Install(&h, kSmmBaseGuid, smm_base_);
    std::string phase = "the boot-time copy's entry";
    try {
      uint64_t entry = LoadCopy();
      EFI_HANDLE image = ImageHandle(file_path_);
      in_smm_ = false;
      run.start_status = cpu_.Call(entry, {Addr(image), Addr(st_)});
      void* installed = dxe_.Find(kVerifyGuid);
      if (EFI_ERROR(run.start_status) || installed == nullptr || copies_ != 2) {
        run.error = "driver start-up failed: status " + Hex(run.start_status);
      } else {
        run.started = true;
        phase = "VerifyCapsule";
        // The interface the driver installed is guest memory like any other.
        auto protocol = Load<CapsuleVerifyProtocol>(Addr(installed), "the installed CapsuleVerifyProtocol",
                                                    "its interface");
        uint8_t* buffer = Base() + arena_.size() - capsule.size();
        if (!capsule.empty()) std::memcpy(buffer, capsule.data(), capsule.size());
        run.status = cpu_.Call((uint64_t)(uintptr_t)protocol.VerifyCapsule, {Addr(buffer)});
        run.verified = true;
      }
    } catch (const InstructionLimit& e) {
      run.hang = true;
      run.limit = e.limit;
      run.error = "hang in " + phase + ": " + e.what();
    } catch (const GuestLimit& e) {
      run.hang = true;
      run.error = "hang in " + phase + ": " + e.what();
    } catch (const RunLimit& e) {
      run.hang = true;
      run.limit = e.limit;
      run.error = "hang in " + phase + ": " + e.what();
    } catch (const EmulationFault& e) {
      run.error = phase + ": " + e.what();
    }
    run.instructions = cpu_.instructions();
    run.crypto_verify = crypto_.calls().verify;
    run.crypto_hash = crypto_.calls().hash;
    run.crypto_get_key = crypto_.calls().get_key;
    return run;
  }

 private:
  static uint64_t Addr(const void* p) { return (uint64_t)(uintptr_t)p; }
  uint8_t* Base() const { return static_cast<uint8_t*>(arena_.base()); }

  // One copy of the image, section by section; the loader writes it through
  // the host mapping before the driver runs.
  void MapCopy(uint8_t* base, const std::string& name) {
    uint64_t at = 0;
    auto map = [&](uint64_t begin, uint64_t end, uint32_t perms, const std::string& part) {
      if (end <= begin) return;
      cpu_.MapIdentity(base + begin, end - begin, perms, name + " " + part, begin != 0);
      cpu_.Section(Addr(base) + begin, Addr(base) + end, name + " " + part, perms);
    };
    for (const auto& s : image_.pe.sections) {
      uint64_t begin = s.virtual_address;
      uint64_t end = std::min<uint64_t>(PageRound(begin + std::max(s.virtual_size, s.raw_size)), slot_size_);
      if (end <= begin) continue;
      map(at, begin, Cpu::kRead, at == 0 ? "headers" : "padding");
      uint32_t perms = (s.characteristics & kSectionExecute)  ? Cpu::kRead | Cpu::kExec
                       : (s.characteristics & kSectionWrite) ? Cpu::kRead | Cpu::kWrite
                                                              : Cpu::kRead;
      map(begin, end, perms, s.name.empty() ? "section" : s.name);
      at = end;
    }
    map(at, slot_size_, Cpu::kRead, at == 0 ? "headers" : "padding");
    cpu_.Name(Addr(base), Addr(base) + slot_size_, name);
  }

  // A guest buffer the host may touch with `perms` (reads, or writes of a
  // service's outputs, which obey the sections as the driver's own stores
  // do), or the end of the run. No sum here can wrap.
  uint8_t* At(uint64_t a, const std::string& service, const char* what, uint64_t n, uint32_t perms = Cpu::kRead) {
    if (!cpu_.Mapped(a, n, perms)) {
      uint64_t base = Addr(arena_.base());
      bool inside = a >= base && a - base <= arena_.size() && n <= arena_.size() - (a - base);
      if (inside && (perms & Cpu::kWrite) && cpu_.Mapped(a, n, Cpu::kRead)) {
        throw EmulationFault(service + ": " + what + " at " + cpu_.Where(a) + " (" + std::to_string(n) +
                             " bytes) is not writable: " + cpu_.Protection(a));
      }
      throw EmulationFault(service + ": " + what + " at " + Hex(a) + " (" + std::to_string(n) +
                           " bytes) lies outside the driver's memory");
    }
    return reinterpret_cast<uint8_t*>(a);
  }
  // Guest values at any alignment the driver chose, copied in and out.
  template <typename T>
  T Load(uint64_t a, const std::string& service, const char* what) {
    T v;
    std::memcpy(&v, At(a, service, what, sizeof(T)), sizeof(T));
    return v;
  }
  template <typename T>
  void Store(uint64_t a, const T& v, const std::string& service, const char* what) {
    std::memcpy(At(a, service, what, sizeof(T), Cpu::kWrite), &v, sizeof(T));
  }
  // A buffer the host touches only when the pointer is not null (a null one
  // is the service's own EFI_INVALID_PARAMETER).
  void CheckBuffer(uint64_t a, uint64_t n, const std::string& service, const char* what,
                   uint32_t perms = Cpu::kRead) {
    if (a != 0) At(a, service, what, n, perms);
  }
  // A blob the service sees as a host copy; its data must lie in the arena.
  struct BlobCopy {
    CryptoBlob blob{};
    uint64_t at = 0;
    CryptoBlob* get() { return at ? &blob : nullptr; }
  };
  BlobCopy LoadBlob(uint64_t a, const std::string& service, const char* what, uint32_t perms = Cpu::kRead) {
    BlobCopy c;
    if (a == 0) return c;
    c.at = a;
    c.blob = Load<CryptoBlob>(a, service, what);
    CheckBuffer(Addr(c.blob.Data), c.blob.Size, service, "the blob's data", perms);
    return c;
  }
  struct GuidCopy {
    EFI_GUID guid{};
    bool present = false;
    const EFI_GUID* get() const { return present ? &guid : nullptr; }
  };
  GuidCopy LoadGuid(uint64_t a, const std::string& service, const char* what) {
    GuidCopy c;
    if (a == 0) return c;
    c.guid = Load<EFI_GUID>(a, service, what);
    c.present = true;
    return c;
  }

  template <typename T>
  T* New() {
    // No constructor runs: the object is the zeroed memory from Bump, so a field that is not set
    // later reads as zero or null. It lives as long as the arena.
    void* p = tables_.Allocate(sizeof(T), alignof(T) < 8 ? 8 : alignof(T));
    if (p == nullptr) throw EmulationFault("the emulated firmware's tables are full");
    return static_cast<T*>(p);
  }
  void* Copy(const void* data, size_t n) {
    void* p = tables_.Allocate(n, 8);
    if (p == nullptr) throw EmulationFault("the emulated firmware's tables are full");
    if (n != 0) std::memcpy(p, data, n);  // an empty device path is n = 0 with no data
    return p;
  }

  // Every pointer-sized slot after the header traps as unserved until named.
  void Unserved(void* table, size_t header, size_t size, const std::string& what) {
    // Overwrites each slot from header on, so it must run before the served entries are assigned.
    // A 48-byte table with a 24-byte header gets three traps, slots 0 to 2, each with its own name
    // for the fault message.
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
    // The result is a trap address dressed as a function pointer to fit the table field. It has
    // meaning only to the emulated processor; the host must not call it.
    return reinterpret_cast<F>(cpu_.AddTrap(name, std::move(serve)));
  }

  // Counts one crypto call (and `bytes` hashed) against the run's bounds.
  void CryptoWork(const char* service, uint64_t bytes) {
    // While a trap is served, the top of the stack still holds the return address, which lets the
    // message name the place in the driver that made the call.
    uint64_t caller = cpu_.Read64(cpu_.Reg(UC_X86_REG_RSP));
    // Counts before comparing, so 4096 calls are served and the next one ends the run.
    if (++crypto_calls_ > kMaxCryptoCalls) {
      throw GuestLimit("crypto call limit of " + std::to_string(kMaxCryptoCalls) + " per run reached by " + service +
                       " called from " + cpu_.Where(caller));
    }
    // hashed_ stays within the budget, so the subtraction cannot wrap, however large bytes is. The
    // request that would go over is refused before any of it is hashed.
    if (bytes > kHashBudget - hashed_) {
      throw GuestLimit("hash budget of " + std::to_string(kHashBudget) + " bytes per run exhausted by " + service +
                       " called from " + cpu_.Where(caller));
    }
    hashed_ += bytes;
  }

  // AllocatePool and SmmAllocatePool: one pool region, two accounts (the
  // pools), kMaxPoolBlocks blocks in all. Pool memory is not reused: a use
  // after free still reads old bytes.
  EFI_STATUS AllocatePool(const char* service, sim::Pool* pool) {
    uint64_t size = cpu_.Arg(1), out = cpu_.Arg(2);
    if (out == 0) return EFI_INVALID_PARAMETER;
    At(out, service, "the buffer pointer", 8, Cpu::kWrite);
    void* block = nullptr;
    EFI_STATUS s = pool->Allocate(size, &block, [this](size_t n) -> void* {
      if (boot_pool_.Allocations() + smram_pool_.Allocations() >= kMaxPoolBlocks) return nullptr;
      return pool_.Allocate(n, 8);
    });
    if (EFI_ERROR(s)) return s;
    Store(out, Addr(block), service, "the buffer pointer");
    return EFI_SUCCESS;
  }
  EFI_STATUS FreePool(sim::Pool* pool) { return pool->Free(reinterpret_cast<void*>(cpu_.Arg(0))); }

  void BuildTables() {
    bs_ = New<EFI_BOOT_SERVICES>();
    Unserved(bs_, sizeof(EFI_TABLE_HEADER), sizeof(EFI_BOOT_SERVICES), "boot services");
    bs_->Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
    bs_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    bs_->AllocatePool = Trap<EFI_ALLOCATE_POOL>("AllocatePool", [this] { return AllocatePool("AllocatePool", &boot_pool_); });
    bs_->FreePool = Trap<EFI_FREE_POOL>("FreePool", [this] { return FreePool(&boot_pool_); });
    bs_->HandleProtocol = Trap<EFI_HANDLE_PROTOCOL>("HandleProtocol", [this] {
      uint64_t guid = cpu_.Arg(1), out = cpu_.Arg(2);
      if (guid == 0 || out == 0) return EFI_INVALID_PARAMETER;
      EFI_GUID g = Load<EFI_GUID>(guid, "HandleProtocol", "the protocol GUID");
      At(out, "HandleProtocol", "the interface pointer", 8, Cpu::kWrite);
      void* found = dxe_.OnHandle((EFI_HANDLE)(uintptr_t)cpu_.Arg(0), g);
      if (found == nullptr) return EFI_UNSUPPORTED;
      Store(out, Addr(found), "HandleProtocol", "the interface pointer");
      return EFI_SUCCESS;
    });
    bs_->LocateProtocol = Trap<EFI_LOCATE_PROTOCOL>("LocateProtocol", [this] {
      uint64_t guid = cpu_.Arg(0), out = cpu_.Arg(2);
      if (guid == 0 || out == 0) return EFI_INVALID_PARAMETER;
      EFI_GUID g = Load<EFI_GUID>(guid, "LocateProtocol", "the protocol GUID");
      At(out, "LocateProtocol", "the interface pointer", 8, Cpu::kWrite);
      void* found = dxe_.Find(g);
      if (found == nullptr) return EFI_NOT_FOUND;
      Store(out, Addr(found), "LocateProtocol", "the interface pointer");
      return EFI_SUCCESS;
    });
    bs_->InstallMultipleProtocolInterfaces =
        Trap<EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES>("InstallMultipleProtocolInterfaces", [this] {
          const char* service = "InstallMultipleProtocolInterfaces";
          uint64_t handle_at = cpu_.Arg(0);
          if (handle_at == 0) return EFI_INVALID_PARAMETER;
          EFI_HANDLE target = Load<EFI_HANDLE>(handle_at, service, "the handle");
          for (unsigned i = 1; i < 64; i += 2) {
            uint64_t guid = cpu_.Arg(i);
            if (guid == 0) {
              Store(handle_at, target, service, "the handle");
              return EFI_SUCCESS;
            }
            EFI_GUID g = Load<EFI_GUID>(guid, service, "a protocol GUID");
            if (installs_ >= kMaxInstalls) return EFI_OUT_OF_RESOURCES;
            ++installs_;
            // The interface is only recorded; it is checked where the host uses it.
            EFI_STATUS s = dxe_.Install(&target, g, (void*)(uintptr_t)cpu_.Arg(i + 1));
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
    smst_->SmmAllocatePool =
        Trap<EFI_ALLOCATE_POOL>("SmmAllocatePool", [this] { return AllocatePool("SmmAllocatePool", &smram_pool_); });
    smst_->SmmFreePool = Trap<EFI_FREE_POOL>("SmmFreePool", [this] { return FreePool(&smram_pool_); });
    smm_base_ = New<EFI_SMM_BASE_PROTOCOL>();
    Unserved(smm_base_, 0, sizeof(EFI_SMM_BASE_PROTOCOL), "SMM base protocol");
    smm_base_->Register = Trap<EFI_SMM_REGISTER_HANDLER>("Register", [this] { return Register(); });
    smm_base_->InSmm = Trap<EFI_SMM_INSIDE_OUT>("InSmm", [this] {
      if (cpu_.Arg(1) == 0) return EFI_INVALID_PARAMETER;
      Store<BOOLEAN>(cpu_.Arg(1), in_smm_ ? TRUE : FALSE, "InSmm", "the answer");
      return EFI_SUCCESS;
    });
    smm_base_->GetSmstLocation = Trap<EFI_SMM_GET_SMST_LOCATION>("GetSmstLocation", [this] {
      if (cpu_.Arg(1) == 0) return EFI_INVALID_PARAMETER;
      Store(cpu_.Arg(1), Addr(smst_), "GetSmstLocation", "the table pointer");
      return EFI_SUCCESS;
    });

    // The crypto service: the sim/crypto instance behind trap slots, handed
    // only buffers that lie in the driver's memory, with the lengths given.
    crypto_mirror_ = New<CryptoServiceProtocol>();
    Unserved(crypto_mirror_, 0, sizeof(CryptoServiceProtocol), "crypto service");
    CryptoServiceProtocol* host = crypto_.Protocol();
    crypto_mirror_->VerifySignature = Trap<CRYPTO_VERIFY_SIGNATURE>("VerifySignature", [this, host] {
      const char* service = "VerifySignature";
      uint64_t key = cpu_.Arg(1), digest = cpu_.Arg(2), signature = cpu_.Arg(3), length = cpu_.Arg(4);
      CryptoWork(service, 0);
      BlobCopy k = LoadBlob(key, service, "the key blob");
      BlobCopy d = LoadBlob(digest, service, "the digest blob");
      CheckBuffer(signature, length, service, "the signature");
      return host->VerifySignature(host, k.get(), d.get(), (const VOID*)signature, length, (UINT32)cpu_.Arg(5));
    });
    crypto_mirror_->HashData = Trap<CRYPTO_HASH_DATA>("HashData", [this, host] {
      const char* service = "HashData";
      uint64_t guid = cpu_.Arg(1), count = cpu_.Arg(2), starts = cpu_.Arg(3), lengths = cpu_.Arg(4);
      uint64_t out = cpu_.Arg(5);
      GuidCopy algorithm = LoadGuid(guid, service, "the algorithm GUID");
      CheckBuffer(out, 32, service, "the digest output", Cpu::kWrite);
      // The two arrays as host copies, every range checked.
      std::vector<const VOID*> s;
      std::vector<UINTN> n;
      if (count > 0 && starts != 0 && lengths != 0) {
        if (count > arena_.size() / 8) {
          throw EmulationFault(std::string(service) + ": " + std::to_string(count) +
                               " ranges do not fit in the driver's memory");
        }
        s.resize(count);
        n.resize(count);
        std::memcpy(s.data(), At(starts, service, "the range starts", 8 * count), 8 * count);
        std::memcpy(n.data(), At(lengths, service, "the range lengths", 8 * count), 8 * count);
        uint64_t total = 0;
        for (uint64_t i = 0; i < count; ++i) {
          if (n[i] != 0) CheckBuffer(Addr(s[i]), n[i], service, "a range");
          total = n[i] > kHashBudget - std::min(total, kHashBudget) ? kHashBudget + 1 : total + n[i];
        }
        CryptoWork(service, total);
      } else {
        CryptoWork(service, 0);
      }
      return host->HashData(host, algorithm.get(), count, starts ? s.data() : nullptr, lengths ? n.data() : nullptr,
                            (VOID*)out);
    });
    crypto_mirror_->GetKey = Trap<CRYPTO_GET_KEY>("GetKey", [this, host] {
      const char* service = "GetKey";
      uint64_t key = cpu_.Arg(1), id = cpu_.Arg(2);
      CryptoWork(service, 0);
      BlobCopy k = LoadBlob(key, service, "the key blob", Cpu::kRead | Cpu::kWrite);  // the service writes the key
      GuidCopy key_id = LoadGuid(id, service, "the key id");
      if (k.at) At(k.at, service, "the key blob", sizeof(CryptoBlob), Cpu::kWrite);
      EFI_STATUS status = host->GetKey(host, k.get(), key_id.get(), cpu_.Arg(3), (UINT32)cpu_.Arg(4));
      if (k.at) Store(k.at, k.blob, service, "the key blob");  // the service fills in Type and Size
      return status;
    });

    // The device the image came from: PciRoot(0)/Pci(0x1F,0x2).
    static const uint8_t device_path[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                                          0x00, 0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x04, 0x00};
    device_ = dxe_.NewHandle();
    dxe_.Install(&device_, kDevicePathGuid, Copy(device_path, sizeof device_path));
    auto fp = simdxe::FilePathNode(u"\\ImageWarden.efi");
    file_path_.assign(fp.begin(), fp.end());
  }

  // Publishes a loaded-image record on a fresh handle, one for each copy. Base address comes from
  // last_base_, so the matching LoadCopy must have run just before. Both records name the same
  // device and differ in base and path: the first copy has the built-in path, the second the one
  // given to Register.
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

  // The next copy of the image, in its own slot, with its own data.
  uint64_t LoadCopy() {
    // Valid only while copies_ is 0 or 1. Run loads the first copy, and Register refuses once two
    // exist.
    uint8_t* base = slots_[copies_];
    std::vector<uint8_t> laid;
    // Each copy is relocated to the address of its own slot, so the two do not share absolute
    // pointers.
    if (auto problem = image_.pe.Load(Addr(base), &laid)) throw EmulationFault(*problem);
    std::memcpy(base, laid.data(), std::min(laid.size(), slot_size_));
    last_base_ = base;
    ++copies_;
    return Addr(base) + image_.pe.entry_rva;
  }

  // The path Register is handed, node by node, each node checked to lie in
  // the driver's memory before it is read; at most kMaxDevicePath bytes.
  std::vector<uint8_t> GuestDevicePath(uint64_t path) {
    std::vector<uint8_t> out;
    size_t at = 0;
    while (at + 4 <= kMaxDevicePath) {
      // The range is checked from the start of the path each time, so the four header bytes are
      // known to be in the arena before the length in them is read.
      const uint8_t* node = At(path, "Register", "the device path", at + 4) + at;
      size_t length = node[2] | node[3] << 8;
      bool end = node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      // An end node counts as 4 bytes, whatever its length field says. Nodes of 12 and 6 bytes and
      // an end node are returned as 22 bytes.
      if (end) length = 4;
      // A length below 4 could stall the loop. Such a node, or one that crosses the limit, ends
      // the walk, and the nodes gathered so far are returned without an end node.
      if (length < 4 || at + length > kMaxDevicePath) break;
      At(path, "Register", "the device path", at + length);
      out.insert(out.end(), node, node + length);
      at += length;
      if (end) break;
    }
    return out;
  }

  // The SMM core loads the image again into SMRAM and runs its entry in SMM.
  // SMRAM holds one copy, so this is the only nested guest call and nesting
  // is at most two deep.
  uint64_t Register() {
    uint64_t path = cpu_.Arg(1), image_out = cpu_.Arg(4);
    if (path == 0 || image_out == 0) return EFI_INVALID_PARAMETER;
    At(image_out, "Register", "the image handle", 8, Cpu::kWrite);
    std::vector<uint8_t> bytes = GuestDevicePath(path);
    if (copies_ >= 2) return EFI_OUT_OF_RESOURCES;
    uint64_t entry = LoadCopy();
    EFI_HANDLE smram = ImageHandle(bytes);
    Store(image_out, Addr(smram), "Register", "the image handle");
    in_smm_ = true;
    uint64_t status = cpu_.Call(entry, {Addr(smram), Addr(st_)});
    in_smm_ = false;
    return status;
  }

  // Only a reference: the image must outlive the Guest.
  const ImageWardenImage& image_;
  // Declaration order matters from here to pool_. The sizes are needed to create arena_, and
  // tables_ and pool_ take their base from it, so moving a member would use another before it is
  // initialised.
  size_t slot_size_, capsule_room_;
  sim::LowMemory arena_;
  Cpu cpu_;
  Bump tables_, pool_;
  uint8_t* slots_[2] = {nullptr, nullptr};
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
  sim::Pool boot_pool_, smram_pool_;
  size_t installs_ = 0;
  int crypto_calls_ = 0;
  uint64_t hashed_ = 0;
  bool in_smm_ = false;
  // Counts the copies loaded and is also the index of the next free slot.
  int copies_ = 0;
  void* last_base_ = nullptr;
};

}  // namespace

std::optional<ImageWardenImage> LoadImageWardenBytes(const std::vector<uint8_t>& bytes, const std::string& name,
                                                     std::string* error) {
  std::vector<uint8_t> pe_bytes;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    pe_bytes = bytes;
  } else {
    auto files = fv::ParseVolume(bytes, error);
    if (!files) {
      *error = name + ": neither a PE image nor a firmware volume (" + *error + ")";
      return std::nullopt;
    }
    int found = 0;
    for (const auto& f : *files) {
      if (f.type != fv::kFileTypeDriver || std::memcmp(&f.name, &kImageWardenFileGuid, 16) != 0) continue;
      if (++found > 1) {
        *error = name + ": the volume holds two ImageWarden files";
        return std::nullopt;
      }
      if (!f.header_checksum_ok || !f.data_checksum_ok) {
        *error = name + ": the ImageWarden file fails its checksum";
        return std::nullopt;
      }
      for (const auto& s : f.sections) {
        if (s.type == fv::kSectionPe32) pe_bytes = s.data;
      }
    }
    if (pe_bytes.empty()) {
      *error = name + ": no ImageWarden driver with a PE32 section in the volume";
      return std::nullopt;
    }
  }
  auto pe = PeImage::Parse(pe_bytes, error);
  if (!pe) {
    *error = name + ": " + *error;
    return std::nullopt;
  }
  if (pe->machine != 0x8664 || !pe->pe32_plus || pe->reloc_size == 0) {
    *error = name + ": not a relocatable x64 PE32+ image";
    return std::nullopt;
  }
  // Each copy is mapped by section, so sections start on pages and none is
  // both writable and executable.
  uint64_t end = 0;
  for (const auto& s : pe->sections) {
    uint64_t size = std::max(s.virtual_size, s.raw_size);
    if (size == 0) continue;
    if (s.virtual_address % kPage != 0 || s.virtual_address < end) {
      *error = name + ": section " + s.name + " at RVA " + Hex(s.virtual_address) +
               " does not start a page of its own (the emulator maps sections by 4 KiB page)";
      return std::nullopt;
    }
    if ((s.characteristics & kSectionExecute) && (s.characteristics & kSectionWrite)) {
      *error = name + ": section " + s.name + " is both writable and executable";
      return std::nullopt;
    }
    end = PageRound(s.virtual_address + size);
  }
  ImageWardenImage img{std::move(*pe), 0};
  for (const auto& s : img.pe.sections) {
    if (s.characteristics & 0x80000000u) img.smram_data_size += std::max(s.virtual_size, s.raw_size);
  }
  return img;
}

std::optional<ImageWardenImage> LoadImageWarden(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (auto problem = ReadWholeFile(path, kMaxImageFile, &bytes)) {
    *error = *problem;
    return std::nullopt;
  }
  return LoadImageWardenBytes(bytes, path, error);
}

ImageWardenRun VerifyWithImage(const ImageWardenImage& image, const std::vector<uint8_t>& capsule,
                               const std::vector<uint8_t>& root_key, uint64_t instruction_limit,
                               double host_time_limit, GdbStub* debugger, const std::string& debug_file) {
  try {
    Guest guest(image, capsule.size(), instruction_limit);
    guest.set_host_time_limit(host_time_limit);
    if (debugger) guest.Debug(*debugger, debug_file);
    return guest.Run(capsule, root_key);
  } catch (const std::bad_alloc&) {
    ImageWardenRun run;
    run.error = "out of memory for the emulated firmware (" + std::to_string(capsule.size()) + "-byte capsule, " +
                std::to_string(image.pe.size_of_image) + "-byte image)";
    return run;
  } catch (const std::exception& e) {
    ImageWardenRun run;
    run.error = e.what();
    return run;
  }
}

}  // namespace emu
