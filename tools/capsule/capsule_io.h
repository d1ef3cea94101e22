// Everything the capsule tool does with files: reading inputs with a size
// limit, PEM keys, capsules checked against their own size, and writing an
// output so that a failed write never destroys the file it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace capsuletool {

// What the tool reads at most. A capsule holds at most MaxImageSize bytes
// (4 MiB + 2 KiB as installed); the limits leave room for capsules built for
// a raised limit and stop endless inputs (/dev/zero) and odd special files.
inline constexpr size_t kMaxCapsuleFileBytes = 64u << 20;
inline constexpr size_t kMaxImageFileBytes = 64u << 20;
inline constexpr size_t kMaxTextFileBytes = 1u << 20;  // layout files, PEM keys

// Reads a whole file of at most `limit` bytes. A directory, a missing or
// unreadable file, a read error or a longer input fail with a message that
// names the path and, for system errors, carries the system's reason.
[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path, size_t limit, std::vector<uint8_t>* out);

// Replaces `path` with `bytes`: written to a temporary file in the same
// folder, synced, then renamed over the path (a symlink is written through to
// its target). On any failure the old file is left as it was and the
// temporary file removed.
[[nodiscard]] std::optional<std::string> WriteFileReplacing(const std::string& path, std::span<const uint8_t> bytes);

// Checks that `path` is a file that can be opened for reading (not a
// directory), without reading it.
[[nodiscard]] std::optional<std::string> CheckInputFile(const std::string& path);

// Checks before any work that `path` can be an output: not a directory or a
// special file. Missing is fine.
[[nodiscard]] std::optional<std::string> CheckOutputPath(const std::string& path);

// True when both paths name one existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

// Flushes standard output; the system's reason when what was written to it
// did not all arrive (a full disk, a closed pipe).
[[nodiscard]] std::optional<std::string> FinishStandardOutput();

// PEM keys. Encrypted keys are refused with a message, never with a prompt
// for a pass phrase. A public-key load also accepts a private key file.
[[nodiscard]] std::optional<std::string> LoadPrivateKey(const std::string& path, simcrypto::Pkey* key);
[[nodiscard]] std::optional<std::string> LoadPublicKey(const std::string& path, simcrypto::Pkey* key);

struct Loaded {
  enum Kind { kOk, kFileError, kTruncated } kind = kOk;
  std::vector<uint8_t> bytes;  // exactly what the driver is handed
  std::string message;         // why not, or a note about trailing bytes
};
// Checks a file's bytes against the capsule's own size before anything reads fields.
Loaded LoadCapsuleBytes(std::vector<uint8_t> file);
Loaded LoadCapsuleFile(const std::string& path);

}  // namespace capsuletool
