// Keys that stay in a PKCS#11 token: OpenSSL's PKCS#11 engine (Debian
// libengine-pkcs11-openssl) opens the module and hands back a key whose
// private operations the token performs. Keys are named by RFC 7512 URIs.
#pragma once

#include <optional>
#include <string>

#include "sim/crypto/rsa_keys.h"

namespace capsuletool {

// True for "pkcs11:...".
bool IsPkcs11Uri(const std::string& spec);
// The URI as messages show it: a pin-value is never printed.
std::string RedactedUri(const std::string& uri);

// The engine and one PKCS#11 module, started on the first key asked for and
// ended when the object goes. Keys it loaded hold their own reference.
class TokenKeys {
 public:
  // `module`: the PKCS#11 module's path; empty: $PKCS11_MODULE_PATH, else the engine's default.
  explicit TokenKeys(std::string module) : module_(std::move(module)) {}
  ~TokenKeys();
  TokenKeys(const TokenKeys&) = delete;
  TokenKeys& operator=(const TokenKeys&) = delete;

  // The private key (for signing) or the public key the URI names. The PIN
  // comes only from the URI (pin-value, pin-source); nothing prompts.
  [[nodiscard]] std::optional<std::string> LoadPrivate(const std::string& uri, simcrypto::Pkey* key);
  [[nodiscard]] std::optional<std::string> LoadPublic(const std::string& uri, simcrypto::Pkey* key);

 private:
  [[nodiscard]] std::optional<std::string> Start();
  [[nodiscard]] std::optional<std::string> Load(const std::string& uri, bool want_private, simcrypto::Pkey* key);

  std::string module_;
  void* engine_ = nullptr;  // ENGINE*, functional reference
};

}  // namespace capsuletool
