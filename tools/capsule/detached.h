// Detached signing: the bytes each signature needs written to a folder for
// a signer elsewhere (a token, another machine), and the signatures brought
// back, checked and put in.
//
//   DIR/manifest.json     what is to be signed, by which key, where it goes
//   DIR/capsule.unsigned  the capsule with both signature fields zero
//   DIR/image.bin         the bytes the image signature signs (raw message)
//   DIR/image.digest      their SHA-256, 32 bytes
//   DIR/root.bin, .digest the root signature's, written by `attach` once
//                         the image signature is in (the root's bytes hold it)
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace capsuletool {

// The names of the files the folder holds (manifest, capsule, bytes and digests).
std::vector<std::string> ToBeSignedFiles();

// Writes the folder for an unsigned capsule (LayOutCapsule's). The folder
// is made when missing; an existing one must be empty or hold an earlier
// set, whose files are replaced (a stale root.bin is removed).
[[nodiscard]] std::optional<std::string> WriteToBeSigned(const std::string& dir, const std::vector<uint8_t>& capsule,
                                                         std::ostream& out);

struct GivenSignature {
  std::string name, path;  // --signature NAME=PATH
};
// Checks each given signature against its key and its bytes, in signing
// order. With the image signature alone, writes the root's bytes into the
// folder; with both and an output, writes the signed capsule there. Any
// wrong, short, swapped or misplaced signature, or one missing for the
// output, is the problem, naming it; nothing is written then.
[[nodiscard]] std::optional<std::string> Attach(const std::string& dir, const std::vector<GivenSignature>& given,
                                                const std::string& output, std::ostream& out);

}  // namespace capsuletool
