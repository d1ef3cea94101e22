// Capsule tool: detached signing, the to-be-signed folder and attach.
#include "tools/capsule/detached.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "imagewarden/verify/capsule.h"
#include "sim/crypto/rsa_keys.h"
#include "sim/files/file_io.h"
#include "sim/files/hex.h"
#include "tools/capsule/capsule_io.h"
#include "tools/capsule/fingerprint.h"
#include "tools/capsule/signed_bytes.h"

namespace capsuletool {
namespace {

using imagewarden::kRsaKeySize;
using imagewarden::kRsaSignatureSize;

constexpr const char* kManifest = "manifest.json";
constexpr const char* kUnsigned = "capsule.unsigned";
constexpr int kManifestVersion = 1;
constexpr size_t kMaxSignatureFile = 64 * 1024;  // a signature is 256 bytes; more is a wrong file

std::string In(const std::string& dir, const std::string& name) { return dir + "/" + name; }
std::string BytesFile(const SignatureSlot& s) { return std::string(s.name) + ".bin"; }
std::string DigestFile(const SignatureSlot& s) { return std::string(s.name) + ".digest"; }

using Digest = std::array<uint8_t, 32>;
Digest Sha256Of(std::span<const uint8_t> bytes) { return simcrypto::Sha256({bytes}); }

// The folder, held exclusively while a run writes or reads its set: two
// builds, or a build and an attach, never mix two sets.
class FolderLock {
 public:
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] std::optional<std::string> Acquire(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return sim::FileProblem(dir, "cannot open the folder", errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return sim::FileProblem(dir, "cannot lock the folder", errno);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

[[nodiscard]] std::optional<std::string> FolderEntries(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sim::FileProblem(dir, "cannot list the folder", errno);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(d);
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> WriteBytes(const std::string& path, std::span<const uint8_t> bytes) {
  return sim::WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

nlohmann::json RangesJson(const std::vector<ByteRange>& ranges) {
  nlohmann::json j = nlohmann::json::array();
  for (const ByteRange& r : ranges) j.push_back({{"at", r.at}, {"length", r.length}});
  return j;
}

// The folder's set as attach reads it back: the manifest, and the unsigned
// capsule it names, which must be the one it was written for.
struct Set {
  std::vector<uint8_t> capsule;
};

[[nodiscard]] std::optional<std::string> ReadSet(const std::string& dir, Set* set) {
  const std::string manifest_path = In(dir, kManifest);
  std::vector<uint8_t> text;
  if (auto problem = ReadFile(manifest_path, kMaxTextFileBytes, &text)) return problem;
  const nlohmann::json m = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  auto bad = [&](const std::string& why) { return manifest_path + ": " + why + "; write the folder again with `capsule build --to-be-signed`"; };
  if (m.is_discarded() || !m.is_object()) return bad("not a to-be-signed manifest (JSON object)");
  if (!m.contains("to_be_signed") || m["to_be_signed"] != kManifestVersion) {
    return bad("not a to-be-signed manifest of version " + std::to_string(kManifestVersion));
  }
  if (!m.contains("capsule_sha256") || !m["capsule_sha256"].is_string()) return bad("no capsule_sha256");
  if (auto problem = ReadFile(In(dir, kUnsigned), kMaxCapsuleFileBytes, &set->capsule)) return problem;
  if (set->capsule.size() < imagewarden::kCapsuleMinimumSize) {
    return In(dir, kUnsigned) + ": " + std::to_string(set->capsule.size()) + " bytes, shorter than a capsule's 1112";
  }
  if (sim::HexBytes(Sha256Of(set->capsule)) != m["capsule_sha256"].get<std::string>()) {
    return In(dir, kUnsigned) + ": not the capsule the manifest was written for (its SHA-256 differs)";
  }
  // The ranges are worked out again from the capsule; the manifest's must agree.
  if (!m.contains("signatures") || !m["signatures"].is_array() || m["signatures"].size() != kSlotCount) {
    return bad("no list of the " + std::to_string(kSlotCount) + " signatures");
  }
  for (size_t i = 0; i < kSlotCount; ++i) {
    const nlohmann::json& s = m["signatures"][i];
    std::string problem;
    auto ranges = SlotRanges(*kSlots[i], set->capsule, &problem);
    if (!ranges) return In(dir, kUnsigned) + ": " + problem;
    if (!s.is_object() || !s.contains("name") || s["name"] != kSlots[i]->name || !s.contains("covers") ||
        s["covers"] != RangesJson(*ranges)) {
      return bad("signature " + std::to_string(i) + " is not the capsule's " + kSlots[i]->name + " signature");
    }
  }
  return std::nullopt;
}

// Why a signature is not the one its slot needs, as precisely as the
// signature itself tells: its length, the key that made it (recovered
// with each public key), the bytes it signs.
std::string WhyNot(const SignatureSlot& slot, const std::string& path, std::span<const uint8_t> sig,
                   std::span<const uint8_t> capsule, const Digest& wanted, const std::optional<Digest>& other_wanted) {
  const SignatureSlot& other = &slot == &kImageSlot ? kRootSlot : kImageSlot;
  const std::string head = std::string(slot.name) + " signature " + path + ": ";
  if (sig.size() != kRsaSignatureSize) {
    return head + std::to_string(sig.size()) + " bytes; an RSA-2048 signature is 256";
  }
  const std::span<const uint8_t> key = capsule.subspan(slot.key_at, kRsaKeySize);
  const std::span<const uint8_t> other_key = capsule.subspan(other.key_at, kRsaKeySize);
  const std::optional<Digest> digest = SignedDigest(key, sig);
  if (!digest) {
    if (SignedDigest(other_key, sig)) {
      return head + "made with the " + other.key_name + " " + ModulusFingerprintText(other_key) + ", not the " +
             slot.key_name + " " + ModulusFingerprintText(key) + ": image and root swapped?";
    }
    return head + "not a signature of the " + slot.key_name + " " + ModulusFingerprintText(key);
  }
  if (*digest == Sha256Of(wanted)) {
    return head + "signs the SHA-256 of " + DigestFile(slot) + " (hashed twice): give " + DigestFile(slot) +
           " to `openssl pkeyutl -sign -pkeyopt digest:sha256`, or " + BytesFile(slot) +
           " to `openssl dgst -sha256 -sign`";
  }
  if (other_wanted && *digest == *other_wanted) {
    return head + "signs " + BytesFile(other) + " (the " + other.name + " signature's bytes), not " + BytesFile(slot);
  }
  return head + "made with the " + slot.key_name + " but over other bytes (SHA-256 " + sim::HexBytes(*digest) +
         "), not " + BytesFile(slot) + " (SHA-256 " + sim::HexBytes(wanted) + "): another capsule's or range's?";
}

}  // namespace

std::vector<std::string> ToBeSignedFiles() {
  std::vector<std::string> names = {kManifest, kUnsigned};
  for (const SignatureSlot* slot : kSlots) {
    names.push_back(BytesFile(*slot));
    names.push_back(DigestFile(*slot));
  }
  return names;
}

std::optional<std::string> WriteToBeSigned(const std::string& dir, const std::vector<uint8_t>& capsule,
                                           std::ostream& out) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return sim::FileProblem(dir, "cannot make the folder", errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sim::FileProblem(dir, "cannot examine", errno);
  if (!S_ISDIR(st.st_mode)) return sim::FileProblem(dir, "the to-be-signed folder", ENOTDIR);
  FolderLock lock;
  if (auto problem = lock.Acquire(dir)) return problem;
  std::vector<std::string> entries;
  if (auto problem = FolderEntries(dir, &entries)) return problem;
  // A run killed while writing leaves ".NAME.XXXXXX" temporaries of the set's
  // files; they do not make the folder someone else's.
  std::erase_if(entries, [](const std::string& e) {
    for (const std::string& name : ToBeSignedFiles()) {
      if (e.size() == name.size() + 8 && e.rfind("." + name + ".", 0) == 0) return true;
    }
    return false;
  });
  const bool earlier_set = std::find(entries.begin(), entries.end(), kManifest) != entries.end();
  if (!entries.empty() && !earlier_set) {
    return dir + ": holds files but no " + kManifest + "; give a new or empty folder";
  }
  if (earlier_set) {
    // Only a set this tool wrote is replaced, never another program's manifest.
    std::vector<uint8_t> text;
    if (auto problem = ReadFile(In(dir, kManifest), kMaxTextFileBytes, &text)) return problem;
    const nlohmann::json m = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!m.is_object() || !m.contains("to_be_signed")) {
      return In(dir, kManifest) + ": not a to-be-signed manifest; give a new or empty folder";
    }
  }
  // A root.bin of an earlier set would not belong to this capsule.
  for (const SignatureSlot* slot : kSlots) {
    if (slot == &kImageSlot) continue;
    for (const std::string& name : {BytesFile(*slot), DigestFile(*slot)}) {
      if (::unlink(In(dir, name).c_str()) != 0 && errno != ENOENT) {
        return sim::FileProblem(In(dir, name), "cannot remove the earlier set's file", errno);
      }
    }
  }
  nlohmann::json manifest = {{"to_be_signed", kManifestVersion},
                             {"capsule", kUnsigned},
                             {"capsule_sha256", sim::HexBytes(Sha256Of(capsule))},
                             {"signatures", nlohmann::json::array()}};
  for (const SignatureSlot* slot : kSlots) {
    std::string problem;
    auto ranges = SlotRanges(*slot, capsule, &problem);
    if (!ranges) return problem;
    const std::span<const uint8_t> key(&capsule[slot->key_at], kRsaKeySize);
    nlohmann::json s = {{"name", slot->name},
                        {"key", slot->key_name},
                        {"key_fingerprint", ModulusFingerprintText(key)},
                        {"signature_at", slot->signature_at},
                        {"signature_length", kRsaSignatureSize},
                        {"covers", RangesJson(*ranges)},
                        {"bytes", BytesFile(*slot)},
                        {"digest", DigestFile(*slot)}};
    if (slot == &kImageSlot) {
      const std::vector<uint8_t> message = Message(capsule, *ranges);
      if (auto problem = WriteBytes(In(dir, BytesFile(*slot)), message)) return problem;
      if (auto problem = WriteBytes(In(dir, DigestFile(*slot)), Sha256Of(message))) return problem;
      out << In(dir, BytesFile(*slot)) << ": " << message.size() << " bytes for the " << slot->key_name << " "
          << ModulusFingerprintText(key) << " (SHA-256 in " << DigestFile(*slot) << ")\n";
    } else {
      s["after"] = kImageSlot.name;  // its bytes hold the image signature
      out << In(dir, BytesFile(*slot)) << ": for the " << slot->key_name << " " << ModulusFingerprintText(key)
          << ", written by `capsule attach " << dir << " --signature image=FILE`\n";
    }
    manifest["signatures"].push_back(s);
  }
  if (auto problem = WriteBytes(In(dir, kUnsigned), capsule)) return problem;
  // The manifest last: a folder whose manifest is written holds its whole set.
  if (auto problem = sim::WriteWholeFile(In(dir, kManifest), manifest.dump(2) + "\n")) return problem;
  return std::nullopt;
}

std::optional<std::string> Attach(const std::string& dir, const std::vector<GivenSignature>& given,
                                  const std::string& output, std::ostream& out) {
  // The command line first: names the chain has, each once, files apart from the output.
  std::vector<std::optional<std::string>> paths(kSlotCount);
  for (const GivenSignature& g : given) {
    size_t i = 0;
    while (i < kSlotCount && g.name != kSlots[i]->name) ++i;
    if (i == kSlotCount) return "--signature " + g.name + "=...: no such signature (the chain has image and root)";
    if (paths[i]) return "--signature " + g.name + " given twice";
    if (!output.empty() && SameFile(output, g.path)) return output + ": the output is also the " + g.name + " signature";
    paths[i] = g.path;
  }
  if (!output.empty()) {
    if (auto problem = CheckOutputPath(output)) return problem;
    for (const char* name : {kManifest, kUnsigned}) {
      if (SameFile(output, In(dir, name))) return output + ": the output is the folder's " + name;
    }
  }
  if (!paths[0] && !paths[1]) return "no --signature given: sign " + In(dir, BytesFile(kImageSlot)) + " first";
  if (!paths[0]) {
    return "missing the image signature: the root's bytes hold it, so give --signature image=FILE too";
  }
  FolderLock lock;
  if (auto problem = lock.Acquire(dir)) return problem;
  Set set;
  if (auto problem = ReadSet(dir, &set)) return problem;
  std::vector<uint8_t> c = set.capsule;
  std::optional<Digest> wanted[kSlotCount];
  for (size_t i = 0; i < kSlotCount; ++i) {
    const SignatureSlot& slot = *kSlots[i];
    std::string problem;
    // Every slot's bytes as far as they are known: the root's once the image signature is in.
    auto ranges = SlotRanges(slot, c, &problem);
    if (!ranges) return problem;
    wanted[i] = Sha256Of(Message(c, *ranges));
    if (!paths[i]) continue;
    std::vector<uint8_t> sig;
    if (auto problem = ReadFile(*paths[i], kMaxSignatureFile, &sig)) return std::string(slot.name) + " signature: " + *problem;
    const std::optional<Digest> digest = sig.size() == kRsaSignatureSize
                                             ? SignedDigest(std::span(&c[slot.key_at], kRsaKeySize), sig)
                                             : std::nullopt;
    if (digest != wanted[i]) {
      // The root's bytes hold the image signature, so only the root's
      // check can tell a signature over the other slot's bytes.
      return WhyNot(slot, *paths[i], sig, c, *wanted[i], i == 1 ? wanted[0] : std::nullopt);
    }
    std::memcpy(&c[slot.signature_at], sig.data(), sig.size());
    out << slot.name << " signature " << *paths[i] << ": valid, " << slot.key_name << " "
        << ModulusFingerprintText(std::span(&c[slot.key_at], kRsaKeySize)) << "\n";
  }
  if (!paths[1]) {
    if (!output.empty()) {
      return "missing the root signature for " + output + ": `capsule attach " + dir +
             " --signature image=FILE` writes " + In(dir, BytesFile(kRootSlot)) + " for the root key to sign";
    }
    std::string problem;
    auto ranges = SlotRanges(kRootSlot, c, &problem);
    if (!ranges) return problem;
    const std::vector<uint8_t> message = Message(c, *ranges);
    if (auto problem = WriteBytes(In(dir, BytesFile(kRootSlot)), message)) return problem;
    if (auto problem = WriteBytes(In(dir, DigestFile(kRootSlot)), Sha256Of(message))) return problem;
    out << In(dir, BytesFile(kRootSlot)) << ": " << message.size() << " bytes for the " << kRootSlot.key_name << " "
        << ModulusFingerprintText(std::span(&c[kRootSlot.key_at], kRsaKeySize)) << " (SHA-256 in "
        << DigestFile(kRootSlot) << ")\n";
    return std::nullopt;
  }
  if (output.empty()) {
    out << "both signatures valid; -o CAPSULE writes the capsule\n";
    return std::nullopt;
  }
  if (auto problem = WriteFileReplacing(output, c)) return problem;
  out << output << ": " << c.size() << " bytes, signed\n";
  return std::nullopt;
}

}  // namespace capsuletool
