// Capsule tool: extract.
#include "tools/capsule/extract.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "imagewarden/verify/capsule.h"
#include "sim/crypto/rsa_keys.h"
#include "sim/files/file_io.h"
#include "tools/capsule/fingerprint.h"
#include "tools/capsule/signed_bytes.h"

namespace capsuletool {
namespace {

using namespace imagewarden;

// Returns nullopt on success, with the PEM text in *pem; on a problem *pem is left untouched.
[[nodiscard]] std::optional<std::string> PublicPem(std::span<const uint8_t> modulus, std::string* pem) {
  simcrypto::Pkey key = simcrypto::PublicKeyFromModulus(modulus);
  if (!key || !ModulusFingerprint(modulus)) return "not an RSA-2048 modulus";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "out of memory";
  std::optional<std::string> problem;
  if (PEM_write_bio_PUBKEY(bio, key.get()) != 1) {
    problem = "cannot encode the key";
  } else {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory the BIO owns, so the text has to be copied out before
    // BIO_free below.
    pem->assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return problem;
}

}  // namespace

// The caller must pass at least the whole capsule header, since both fields are read before any
// length is compared. ImageOffset 1200 with CapsuleImageSize 5000 gives the 3800 bytes from 1200
// to 4999; equal values give an empty image, not a problem.
std::optional<std::vector<uint8_t>> CapsuleImage(const std::vector<uint8_t>& c, std::string* problem) {
  const uint64_t end = ReadLe32(&c[kCapsuleImageSizeOffset]);
  const uint64_t image = ReadLe16(&c[kImageOffsetOffset]);
  // The first test keeps the iterator range below from running backwards, the second keeps it
  // inside the buffer.
  if (image > end || end > c.size()) {
    *problem = "ImageOffset " + std::to_string(image) + " lies beyond CapsuleImageSize " + std::to_string(end);
    return std::nullopt;
  }
  return std::vector<uint8_t>(c.begin() + static_cast<long>(image), c.begin() + static_cast<long>(end));
}

std::optional<std::string> WriteChainFiles(const std::string& dir, const std::vector<uint8_t>& c, std::ostream& out) {
  struct Piece {
    std::string name;
    std::string bytes;
  };
  // Files and report lines are gathered here first, so a bad key in either slot returns before the
  // folder is made.
  std::vector<Piece> pieces;
  std::string report;
  for (const SignatureSlot* slot : kSlots) {
    const std::span<const uint8_t> key(&c[slot->key_at], kRsaKeySize);
    std::string pem;
    if (auto problem = PublicPem(key, &pem)) return std::string(slot->key_name) + " at " + std::to_string(slot->key_at) + ": " + *problem;
    const auto* sig = &c[slot->signature_at];
    pieces.push_back({std::string(slot->name) + ".sig", std::string(sig, sig + kRsaSignatureSize)});
    // Slots are told apart by address, which works because kSlots holds pointers to the slot
    // objects themselves.
    const std::string key_file = slot == &kRootSlot ? "root-key.pem" : "signing-key.pem";
    pieces.push_back({key_file, pem});
    report += std::string(slot->name) + " signature: " + dir + "/" + slot->name + ".sig, " + slot->key_name + " " +
              dir + "/" + key_file + " " + ModulusFingerprintText(key) + "\n";
  }
  // An existing folder is fine, but only the last path component is created, so a missing parent
  // is a problem.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return sim::FileProblem(dir, "cannot make the folder", errno);
  for (const Piece& p : pieces) {
    // A failed write stops here and leaves the files already written in place; the report is then
    // not printed.
    if (auto problem = sim::WriteWholeFile(dir + "/" + p.name, p.bytes)) return problem;
  }
  out << report;
  return std::nullopt;
}

}  // namespace capsuletool
