// Capsule tool: keys in a PKCS#11 token through OpenSSL's PKCS#11 engine.
// The ENGINE interface is deprecated in OpenSSL 3 but is what Debian 12's
// PKCS#11 support provides; this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tools/capsule/token_keys.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace capsuletool {
namespace {

// The first error OpenSSL or the engine queued (the cause, not the
// engine's summary), and the queue emptied.
std::string QueuedReason() {
  std::string reason;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (!reason.empty()) continue;
    const char* text = ERR_reason_error_string(e);
    reason = text ? text : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return reason;
}

// Asked for a PIN, the tool refuses: nothing is read from a terminal.
int RefusePin(UI*, UI_STRING*) { return -1; }

bool UriHasPin(const std::string& uri) {
  return uri.find("pin-value=") != std::string::npos || uri.find("pin-source=") != std::string::npos;
}

}  // namespace

bool IsPkcs11Uri(const std::string& spec) { return spec.rfind("pkcs11:", 0) == 0; }

std::string RedactedUri(const std::string& uri) {
  std::string out = uri;
  for (size_t at = out.find("pin-value="); at != std::string::npos; at = out.find("pin-value=", at + 1)) {
    const size_t value = at + 10;
    const size_t end = out.find_first_of("&;", value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

TokenKeys::~TokenKeys() {
  if (engine_ != nullptr) {
    ENGINE* e = static_cast<ENGINE*>(engine_);
    ENGINE_finish(e);
    ENGINE_free(e);
  }
}

std::optional<std::string> TokenKeys::Start() {
  if (engine_ != nullptr) return std::nullopt;
  std::string module = module_;
  if (module.empty()) {
    if (const char* env = std::getenv("PKCS11_MODULE_PATH"); env != nullptr) module = env;
  }
  // A module the loader cannot open, or a library that is no PKCS#11
  // module, would have the engine print the loader's complaint itself: the
  // tool looks first and says it in its one line.
  if (!module.empty()) {
    struct stat st {};
    const int err = ::stat(module.c_str(), &st) != 0 ? errno
                    : S_ISREG(st.st_mode)             ? 0
                    : S_ISDIR(st.st_mode)             ? EISDIR
                                                      : EINVAL;
    std::string why = err != 0 ? std::strerror(err) : "";
    if (why.empty()) {
      void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* text = ::dlerror();
        why = text ? text : "the loader refuses it";
      } else {
        if (::dlsym(handle, "C_GetFunctionList") == nullptr) why = "not a PKCS#11 module (no C_GetFunctionList)";
        ::dlclose(handle);
      }
    }
    if (!why.empty()) {
      return "the PKCS#11 module " + module + " cannot be used: " + why;
    }
  }
  ENGINE_load_builtin_engines();
  ENGINE* e = ENGINE_by_id("pkcs11");
  if (e == nullptr) {
    const std::string reason = QueuedReason();
    return "OpenSSL's PKCS#11 engine cannot be loaded (" + reason +
           "): install libengine-pkcs11-openssl, or sign detached (build --to-be-signed DIR with public key files, then attach)";
  }
  // The engine prints its own complaints to stderr unless told not to;
  // the tool says what went wrong in one line instead.
  ENGINE_ctrl_cmd_string(e, "QUIET", nullptr, 1);
  if (!module.empty() && ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module.c_str(), 0) != 1) {
    ENGINE_free(e);
    return "the PKCS#11 engine does not take the module " + module + " (" + QueuedReason() + ")";
  }
  if (ENGINE_init(e) != 1) {
    ENGINE_free(e);
    return "the PKCS#11 engine cannot start" + (module.empty() ? std::string() : " with the module " + module) +
           " (" + QueuedReason() + ")";
  }
  ERR_clear_error();
  engine_ = e;
  return std::nullopt;
}

std::optional<std::string> TokenKeys::Load(const std::string& uri, bool want_private, simcrypto::Pkey* key) {
  if (auto problem = Start()) return RedactedUri(uri) + ": " + *problem;
  ENGINE* e = static_cast<ENGINE*>(engine_);
  UI_METHOD* ui = UI_create_method("capsule: no PIN prompt");
  if (ui == nullptr) return RedactedUri(uri) + ": out of memory";
  UI_method_set_reader(ui, RefusePin);
  EVP_PKEY* k = want_private ? ENGINE_load_private_key(e, uri.c_str(), ui, nullptr)
                             : ENGINE_load_public_key(e, uri.c_str(), ui, nullptr);
  UI_destroy_method(ui);
  if (k == nullptr) {
    std::string problem = RedactedUri(uri) + ": the token gives no " + (want_private ? "private" : "public") +
                          " key for this URI (" + QueuedReason() + ")";
    if (want_private && !UriHasPin(uri)) {
      problem += "; a private key is seen only after login: put pin-value=PIN or pin-source=FILE in the URI";
    }
    return problem;
  }
  ERR_clear_error();
  *key = simcrypto::Pkey(k);
  return std::nullopt;
}

std::optional<std::string> TokenKeys::LoadPrivate(const std::string& uri, simcrypto::Pkey* key) {
  return Load(uri, true, key);
}
std::optional<std::string> TokenKeys::LoadPublic(const std::string& uri, simcrypto::Pkey* key) {
  return Load(uri, false, key);
}

}  // namespace capsuletool
