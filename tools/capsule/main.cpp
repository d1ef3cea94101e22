// capsule: build, inspect and verify FirmwareCapsules; print the driver's PlatformTag.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "imagewarden/verify/platform_tag.h"
#include "imagewarden/verify/verification_service.h"
#include "sim/dxe/status_name.h"
#include "emu/containment.h"
#include "emu/imagewarden_emulator.h"
#include "tools/capsule/build.h"
#include "tools/capsule/capsule_io.h"
#include "tools/capsule/driver_run.h"
#include "tools/capsule/inspect.h"
#include "tools/capsule/inspect_pages.h"
#include "sim/files/file_io.h"
#include "tools/capsule/layout.h"

namespace {

using namespace capsuletool;

constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;
constexpr int kExitUsage = 2;
// `verify --image`: the host CPU time of the emulated run (in-process, a
// hang naming "host time"), and the second wall around it: the child process
// it runs in (emu/containment.h) may use twice that and 30 s more, and 4 GiB
// of address space plus four times the capsule.
constexpr double kDefaultHostTimeLimit = 300;
constexpr uint64_t kContainedAddressSpace = 4ull << 30;

int Fail(const std::string& message, int rc = kExitUsage) {
  std::cerr << "capsule: " << message << "\n";
  return rc;
}

int LoadOrReport(const std::string& path, Loaded* loaded) {
  *loaded = LoadCapsuleFile(path);
  if (loaded->kind == Loaded::kFileError) return Fail(loaded->message);
  if (loaded->kind == Loaded::kTruncated) return Fail(loaded->message, kExitRejected);
  if (!loaded->message.empty()) std::cerr << "capsule: note: " << loaded->message << "\n";
  return kExitOk;
}

[[nodiscard]] std::optional<std::string> LoadRootModulus(const std::string& path, simcrypto::Modulus* modulus) {
  simcrypto::Pkey key;
  if (auto problem = LoadPublicKey(path, &key)) return problem;
  if (auto why = simcrypto::ExtractModulus(key.get(), modulus)) return path + ": " + *why;
  return std::nullopt;
}

// A byte count: decimal or 0x hexadecimal, no sign, at most 64 bits.
[[nodiscard]] std::optional<uint64_t> ParseSize(const std::string& option, const std::string& text, std::string* problem) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (!text.empty() && text[0] == '-') {
    *problem = option + ": '" + text + "' is negative; a size is 0 or more";
    return std::nullopt;
  }
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    *problem = option + ": '" + text + "' is not a number (decimal or 0x hexadecimal)";
    return std::nullopt;
  }
  uint64_t v = 0;
  const unsigned base = hex ? 16 : 10;
  for (char ch : digits) {
    const unsigned d = static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                                                           : (ch | 0x20) - 'a' + 10);
    if (v > (UINT64_MAX - d) / base) {
      *problem = option + ": '" + text + "' is out of range (at most 0xFFFFFFFFFFFFFFFF)";
      return std::nullopt;
    }
    v = v * base + d;
  }
  return v;
}

int Build(const std::string& image_path, const std::string& layout_path, const std::string& root_path,
          const std::string& signing_path, const std::string& out_path, const BuildOptions& options) {
  if (auto problem = CheckOutputPath(out_path)) return Fail(*problem);
  const std::pair<const char*, const std::string*> inputs[] = {
      {"--image", &image_path}, {"--layout", &layout_path}, {"--root-key", &root_path}, {"--signing-key", &signing_path}};
  for (const auto& [name, path] : inputs) {
    if (SameFile(out_path, *path)) return Fail(out_path + ": the output is also the " + name + " input");
  }
  std::vector<uint8_t> image;
  if (auto problem = ReadFile(image_path, kMaxImageFileBytes, &image)) return Fail(*problem);
  Layout layout;
  if (auto problem = ParseLayout(layout_path, &layout)) return Fail(*problem);
  simcrypto::Pkey root, signing;
  if (auto problem = LoadPrivateKey(root_path, &root)) return Fail(*problem);
  if (auto problem = LoadPrivateKey(signing_path, &signing)) return Fail(*problem);
  std::vector<uint8_t> capsule;
  if (auto problem = BuildCapsule(image, layout, root.get(), signing.get(), options, &capsule)) return Fail(*problem);
  if (capsule.size() > options.max_image_size) {
    std::cerr << "capsule: warning: " << capsule.size() << " bytes exceeds MaxImageSize " << options.max_image_size
              << "; the installed driver rejects it\n";
  }
  if (auto problem = WriteFileReplacing(out_path, capsule)) return Fail(*problem);
  std::cout << out_path << ": " << capsule.size() << " bytes, " << layout.areas.size() << " areas\n";
  return kExitOk;
}

int Run(int argc, char** argv) {
  // Named here: CLI11 would only say that a subcommand is required.
  static const char* const kSubcommands[] = {"build", "inspect", "verify", "tag"};
  if (argc >= 2 && argv[1][0] != '-' &&
      std::none_of(std::begin(kSubcommands), std::end(kSubcommands),
                   [&](const char* s) { return std::strcmp(s, argv[1]) == 0; })) {
    return Fail(std::string("unknown subcommand '") + argv[1] + "' (expected build, inspect, verify or tag)");
  }

  CLI::App app{"Build, inspect and verify ImageWarden firmware capsules"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "capsule " LF_VERSION);

  std::string image_path, layout_path, root_path, signing_path, out_path, capsule_path, driver_path;
  std::string max_size_text;
  BuildOptions build_options;
  build_options.tag = imagewarden::kPlatformTag;
  build_options.max_image_size = imagewarden::kInstalledMaxImageSize;

  CLI::App* build = app.add_subcommand("build", "Lay out and sign a FirmwareCapsule");
  build->add_option("--image", image_path, "firmware image file")->required();
  build->add_option("--layout", layout_path, "layout file (TOML, [[area]] tables)")->required();
  build->add_option("--root-key", root_path, "root private key (PEM, RSA-2048, e=65537)")->required();
  build->add_option("--signing-key", signing_path, "image-signing private key (PEM)")->required();
  build->add_option("--tag", build_options.tag,
                    "platform tag written into the $FID records (exactly 5 of A-Z a-z 0-9 _ . : + -)");
  build->add_flag("--allow-oversize", build_options.allow_oversize,
                  "build a capsule larger than the installed MaxImageSize (the driver rejects it)");
  build->add_option("-o,--output", out_path, "output capsule (replaced only by a complete new one)")->required();

  CLI::App* inspect = app.add_subcommand("inspect", "Explain a capsule field by field and check it");
  inspect->add_option("capsule", capsule_path, "capsule file")->required();
  inspect->add_option("--root-key", root_path,
                      "platform root key to compare with: public key, private key or X.509 certificate (PEM or DER)");
  inspect->add_option("--max-size", max_size_text, "MaxImageSize to check against (bytes, decimal or 0x hex)");
  std::string inspect_json, inspect_html;
  inspect->add_option("--json", inspect_json, "Write the reading as JSON (- for stdout)");
  inspect->add_option("--html", inspect_html, "Write a page with the capsule's byte map and each check");

  CLI::App* verify = app.add_subcommand("verify", "Run the driver on a capsule (both copies, installed protocol)");
  verify->add_option("capsule", capsule_path, "capsule file")->required();
  verify->add_option("--root-key", root_path,
                     "platform root key: public key, private key or X.509 certificate (PEM or DER)")
      ->required();
  verify->add_option("--driver", driver_path, "driver shared object (default: imagewarden.so installed with the tool)");
  std::string fw_image_path;
  verify->add_option("--image", fw_image_path,
                     "run the real ImageWarden image (ImageWarden.efi or firmware.fv) on the emulated processor")
      ->excludes("--driver");
  uint64_t max_instructions = emu::kDefaultImageWardenInstructionLimit;
  verify
      ->add_option("--max-instructions", max_instructions,
                   "instruction bound of the emulated run (default 4000000000); reaching it is a hang")
      ->check(CLI::Range(uint64_t{1}, UINT64_MAX))
      ->needs("--image");
  double host_time_limit = kDefaultHostTimeLimit;
  verify
      ->add_option("--host-time-limit", host_time_limit,
                   "seconds of host CPU time the emulated run may take (default 300); reaching it is a hang")
      ->check(CLI::Range(0.001, 1e6))
      ->needs("--image");

  CLI::App* tag_cmd = app.add_subcommand("tag", "Print the driver's built-in PlatformTag");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (*tag_cmd) {
    std::cout << imagewarden::kPlatformTag << "\n";
    return kExitOk;
  }

  if (*build) return Build(image_path, layout_path, root_path, signing_path, out_path, build_options);

  if (*inspect) {
    InspectOptions options;
    options.max_image_size = imagewarden::kInstalledMaxImageSize;
    options.tag = imagewarden::kPlatformTag;
    if (!max_size_text.empty()) {
      std::string problem;
      auto size = ParseSize("--max-size", max_size_text, &problem);
      if (!size) return Fail(problem);
      options.max_image_size = *size;
    }
    if (!root_path.empty()) {
      simcrypto::Modulus m;
      if (auto problem = LoadRootModulus(root_path, &m)) return Fail(*problem);
      options.root_key = m;
    }
    if (!inspect_json.empty() && inspect_json == inspect_html) return Fail("--json and --html name the same file");
    if (inspect_html == "-") return Fail("--html writes a file; give its path");
    sim::OutputFile json_out, html_out;
    for (auto [out, path] : {std::pair{&json_out, &inspect_json}, {&html_out, &inspect_html}}) {
      if (path->empty()) continue;
      if (SameFile(*path, capsule_path)) return Fail(*path + ": the output is also the capsule");
      if (auto p = out->Open(*path)) return Fail(*p);
    }
    Loaded loaded;
    if (int rc = LoadOrReport(capsule_path, &loaded); rc != kExitOk) return rc;
    // The text reading goes to stdout unless JSON does.
    std::ostringstream discarded;
    std::ostream& text = inspect_json == "-" ? discarded : std::cout;
    text << capsule_path << ": " << loaded.bytes.size() << " bytes\n";
    InspectResult result;
    const bool passes = Inspect(loaded.bytes, options, text, &result);
    if (json_out.is_open()) json_out.Write(InspectJson(capsule_path, result, options.root_key.has_value()).dump(2) + "\n");
    if (html_out.is_open()) html_out.Write(InspectHtml(capsule_path, result));
    for (sim::OutputFile* out : {&json_out, &html_out}) {
      if (!out->is_open()) continue;
      if (auto p = out->Commit()) return Fail(*p);
    }
    return passes ? kExitOk : kExitRejected;
  }

  // verify
  std::string driver = driver_path.empty() ? DefaultDriverPath() : driver_path;
  if (!driver_path.empty()) {
    // A path, never a library name for the loader to search for.
    if (auto problem = CheckInputFile(driver_path)) return Fail(*problem);
    driver = std::filesystem::absolute(driver_path).string();
  }
  simcrypto::Modulus root;
  if (auto problem = LoadRootModulus(root_path, &root)) return Fail(*problem);
  Loaded loaded;
  if (int rc = LoadOrReport(capsule_path, &loaded); rc != kExitOk) {
    if (rc == kExitRejected) std::cout << "EFI_SECURITY_VIOLATION\n";
    return rc;
  }
  // With --image the run is contained: in a child process whose abort,
  // crash or exhausted memory or CPU time the parent reports.
  auto finish = [&]() -> int {
    DriverRun run;
    if (!fw_image_path.empty()) {
      std::string error;
      auto image = emu::LoadImageWarden(fw_image_path, &error);
      if (!image) return Fail(error, kExitUsage);
      emu::ImageWardenRun e = emu::VerifyWithImage(*image, loaded.bytes, std::vector<uint8_t>(root.begin(), root.end()),
                                                   max_instructions, host_time_limit);
      // A run that did not reach VerifyCapsule's answer (a fault of the image,
      // a limit) is never a status: exit 1 with what the image did.
      if (!e.verified) return Fail(fw_image_path + ": " + e.error, kExitRejected);
      run.started = true;
      run.start_status = e.start_status;
      run.status = e.status;
    } else {
      run = VerifyWithDriver(loaded.bytes, root, driver);
    }
    if (!run.started) {
      return Fail(run.error, run.start_status == EFI_LOAD_ERROR ? kExitUsage : kExitRejected);
    }
    std::cout << simdxe::StatusName(run.status) << "\n";
    if (EFI_ERROR(run.status)) {
      // The driver says only EFI_SECURITY_VIOLATION; the tool's own reading of
      // the capsule under the same settings names the check.
      InspectOptions options;
      options.max_image_size = imagewarden::kInstalledMaxImageSize;
      options.tag = imagewarden::kPlatformTag;
      options.root_key = root;
      std::ostringstream discarded;
      InspectResult reading;
      Inspect(loaded.bytes, options, discarded, &reading);
      if (run.status != EFI_SECURITY_VIOLATION) {
        std::cout << "the driver could not verify the capsule\n";
      } else if (const InspectCheck* failed = reading.FirstFailure()) {
        std::cout << "failed check: " << failed->name << ": " << failed->why << "\n";
      } else {
        std::cout << "rejected by the driver, though the tool's own reading finds every check passing\n";
      }
      return kExitRejected;
    }
    std::cout << "the capsule may be flashed\n";
    return kExitOk;
  };
  if (fw_image_path.empty()) return finish();
  emu::ContainLimits limits;
  limits.address_space = kContainedAddressSpace + 4 * (uint64_t)loaded.bytes.size();
  limits.cpu_seconds = (uint64_t)(2 * host_time_limit) + 30;
  return emu::RunContained("capsule", limits, [&] {
    int rc;
    try {
      rc = finish();
    } catch (const std::bad_alloc&) {
      std::cerr << "capsule: out of memory\n";
      rc = kExitRejected;
    } catch (const std::exception& e) {
      std::cerr << "capsule: " << e.what() << "\n";
      rc = kExitRejected;
    }
    if (auto problem = FinishStandardOutput()) return Fail(*problem);
    return rc;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int rc;
  try {
    rc = Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "capsule: out of memory\n";
    rc = kExitRejected;
  } catch (const std::exception& e) {
    std::cerr << "capsule: " << e.what() << "\n";
    rc = kExitRejected;
  }
  // What went to standard output must have arrived (a full disk, a closed pipe).
  if (auto problem = FinishStandardOutput()) return Fail(*problem);
  return rc;
}
