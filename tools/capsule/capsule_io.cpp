// Capsule tool: reading and writing files, PEM keys, loading capsules.
#include "tools/capsule/capsule_io.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include "imagewarden/verify/capsule.h"
#include "sim/files/file_io.h"

namespace capsuletool {
namespace {

std::string SystemError(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {  // 0, or the errno of close
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// OpenSSL asks this for a pass phrase: there is none, and none is read from the terminal.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// A verification key may come as a public key, a private key (which carries
// the public half) or an X.509 certificate, each in PEM or DER.
EVP_PKEY* ReadVerificationKey(const std::vector<uint8_t>& bytes, bool* asked) {
  auto with_bio = [&](auto read) -> EVP_PKEY* {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = read(bio);
    BIO_free(bio);
    return key;
  };
  auto from_certificate = [](X509* cert) -> EVP_PKEY* {
    EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
    X509_free(cert);
    return key;
  };
  const std::function<EVP_PKEY*(BIO*)> readers[] = {
      [&](BIO* b) { return PEM_read_bio_PUBKEY(b, nullptr, RefusePassphrase, asked); },
      [&](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, RefusePassphrase, asked); },
      [&](BIO* b) { return from_certificate(PEM_read_bio_X509(b, nullptr, RefusePassphrase, asked)); },
      [](BIO* b) { return d2i_PUBKEY_bio(b, nullptr); },
      [&](BIO* b) { return from_certificate(d2i_X509_bio(b, nullptr)); },
      [](BIO* b) { return d2i_PrivateKey_bio(b, nullptr); },
  };
  for (const auto& read : readers) {
    if (EVP_PKEY* key = with_bio(read)) return key;
  }
  return nullptr;
}

[[nodiscard]] std::optional<std::string> LoadKey(const std::string& path, bool want_private, simcrypto::Pkey* out) {
  std::vector<uint8_t> text;
  if (auto problem = ReadFile(path, kMaxTextFileBytes, &text)) return problem;
  bool asked = false;
  EVP_PKEY* key = nullptr;
  if (want_private) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio != nullptr) key = PEM_read_bio_PrivateKey(bio, nullptr, RefusePassphrase, &asked);
    BIO_free(bio);
  } else {
    key = ReadVerificationKey(text, &asked);
  }
  ERR_clear_error();
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  const bool encrypted = view.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
                         view.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
  if (asked || (key == nullptr && encrypted)) {
    EVP_PKEY_free(key);
    return path + ": encrypted keys are not supported (write a plain copy with `openssl pkey -in KEY -out PLAIN`)";
  }
  if (key == nullptr) {
    return path + (want_private ? ": not a PEM private key"
                                : ": not a public key, private key or X.509 certificate (PEM or DER)");
  }
  *out = simcrypto::Pkey(key);
  return std::nullopt;
}

}  // namespace

[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
  sim::ReadOptions options;
  options.limit = limit;
  options.what = "the input";
  std::string text;
  if (auto problem = sim::ReadWholeFile(path, options, &text)) {
    out->clear();
    return problem;
  }
  out->assign(text.begin(), text.end());
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> CheckInputFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return SystemError(path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return SystemError(path, EISDIR);
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> CheckOutputPath(const std::string& path) {
  if (path.empty()) {
    return "the output path is empty";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // a new file (its folder is checked when it is written)
    return SystemError(path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return SystemError(path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return path + ": not a regular file; the output is replaced, so it must be one";
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> WriteFileReplacing(const std::string& path, std::span<const uint8_t> bytes) {
  if (auto problem = CheckOutputPath(path)) return problem;
  if (auto problem = sim::WriteWholeFile(path, std::string(bytes.begin(), bytes.end()))) {
    return *problem + " (nothing written; the old file, if any, is unchanged)";
  }
  return std::nullopt;
}

bool SameFile(const std::string& a, const std::string& b) {
  sim::PathIdentity ia, ib;
  return !sim::IdentifyPath(a, &ia) && !sim::IdentifyPath(b, &ib) && ia.name.empty() && ia == ib;
}

[[nodiscard]] std::optional<std::string> FinishStandardOutput() {
  std::cout.flush();
  const bool stream_ok = static_cast<bool>(std::cout);
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !stream_ok) {
    return SystemError("standard output", errno != 0 ? errno : EIO);
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> LoadPrivateKey(const std::string& path, simcrypto::Pkey* key) {
  return LoadKey(path, true, key);
}
[[nodiscard]] std::optional<std::string> LoadPublicKey(const std::string& path, simcrypto::Pkey* key) {
  return LoadKey(path, false, key);
}

Loaded LoadCapsuleBytes(std::vector<uint8_t> file) {
  using namespace imagewarden;
  Loaded loaded;
  if (file.size() < kCapsuleMinimumSize) {
    loaded.kind = Loaded::kTruncated;
    loaded.message = "truncated: " + std::to_string(file.size()) +
                     " bytes, but header and certificates alone take 1112";
    return loaded;
  }
  const uint64_t declared = ReadLe32(&file[kCapsuleImageSizeOffset]);
  if (file.size() < declared) {
    loaded.kind = Loaded::kTruncated;
    loaded.message = "truncated: " + std::to_string(file.size()) + " bytes, but CapsuleImageSize says " +
                     std::to_string(declared);
    return loaded;
  }
  // The driver is handed exactly the capsule (never under 1112 bytes).
  const size_t keep = static_cast<size_t>(std::max<uint64_t>(declared, kCapsuleMinimumSize));
  if (file.size() > keep) {
    loaded.message = std::to_string(file.size() - keep) + " bytes after CapsuleImageSize ignored";
    file.resize(keep);
  }
  loaded.bytes = std::move(file);
  return loaded;
}

Loaded LoadCapsuleFile(const std::string& path) {
  std::vector<uint8_t> file;
  if (auto problem = ReadFile(path, kMaxCapsuleFileBytes, &file)) {
    Loaded failed;
    failed.kind = Loaded::kFileError;
    failed.message = *problem;
    return failed;
  }
  Loaded loaded = LoadCapsuleBytes(std::move(file));
  if (!loaded.message.empty()) loaded.message = path + ": " + loaded.message;
  return loaded;
}

}  // namespace capsuletool
