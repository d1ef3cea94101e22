// capsule: build, inspect and verify FirmwareCapsules; print the driver's PlatformTag.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>

#include "imagewarden/verify/platform_tag.h"
#include "sim/dxe/status_name.h"
#include "emu/imagewarden_emulator.h"
#include "tools/capsule/capsule_file.h"

namespace {

using namespace capsuletool;

int LoadOrReport(const std::string& path, Loaded* loaded) {
  *loaded = LoadCapsuleFile(path);
  if (loaded->kind == Loaded::kFileError) {
    std::cerr << "capsule: " << loaded->message << "\n";
    return kExitUsage;
  }
  if (loaded->kind == Loaded::kTruncated) {
    std::cerr << "capsule: " << loaded->message << "\n";
    return kExitRejected;
  }
  if (!loaded->message.empty()) std::cerr << "capsule: note: " << loaded->message << "\n";
  return kExitOk;
}

bool LoadRootModulus(const std::string& path, simcrypto::Modulus* modulus) {
  std::string error;
  simcrypto::Pkey key = simcrypto::LoadPemKey(path, false, &error);
  if (!key) {
    std::cerr << "capsule: " << error << "\n";
    return false;
  }
  if (!simcrypto::ExtractModulus(key.get(), modulus, &error)) {
    std::cerr << "capsule: " << path << ": " << error << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Build, inspect and verify ImageWarden firmware capsules"};
  app.require_subcommand(1);

  std::string image_path, layout_path, root_path, signing_path, out_path, capsule_path, driver_path;
  std::string tag = imagewarden::kPlatformTag;
  uint64_t max_size = 0x400800;

  CLI::App* build = app.add_subcommand("build", "Lay out and sign a FirmwareCapsule");
  build->add_option("--image", image_path, "firmware image file")->required();
  build->add_option("--layout", layout_path, "layout file (TOML, [[area]] tables)")->required();
  build->add_option("--root-key", root_path, "root private key (PEM, RSA-2048, e=65537)")->required();
  build->add_option("--signing-key", signing_path, "image-signing private key (PEM)")->required();
  build->add_option("--tag", tag, "platform tag written into the $FID record (5 characters)");
  build->add_option("-o,--output", out_path, "output capsule")->required();

  CLI::App* inspect = app.add_subcommand("inspect", "Explain a capsule field by field and check it");
  inspect->add_option("capsule", capsule_path, "capsule file")->required();
  inspect->add_option("--root-key", root_path, "platform root key (PEM) to compare with");
  inspect->add_option("--max-size", max_size, "MaxImageSize to check against");

  CLI::App* verify = app.add_subcommand("verify", "Run the driver on a capsule (both copies, installed protocol)");
  verify->add_option("capsule", capsule_path, "capsule file")->required();
  verify->add_option("--root-key", root_path, "platform root public key (PEM)")->required();
  verify->add_option("--driver", driver_path, "driver shared object (default: the built one)");
  std::string fw_image_path;
  verify->add_option("--image", fw_image_path,
                     "run the real ImageWarden image (ImageWarden.efi or firmware.fv) on the emulated processor")
      ->excludes("--driver");

  CLI::App* tag_cmd = app.add_subcommand("tag", "Print the driver's built-in PlatformTag");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (*tag_cmd) {
    std::cout << imagewarden::kPlatformTag << "\n";
    return kExitOk;
  }

  if (*build) {
    std::string error;
    std::vector<uint8_t> image;
    if (!ReadFile(image_path, &image, &error)) {
      std::cerr << "capsule: " << error << "\n";
      return kExitUsage;
    }
    Layout layout;
    if (!ParseLayout(layout_path, &layout, &error)) {
      std::cerr << "capsule: " << error << "\n";
      return kExitUsage;
    }
    simcrypto::Pkey root = simcrypto::LoadPemKey(root_path, true, &error);
    if (!root) {
      std::cerr << "capsule: " << error << "\n";
      return kExitUsage;
    }
    simcrypto::Pkey signing = simcrypto::LoadPemKey(signing_path, true, &error);
    if (!signing) {
      std::cerr << "capsule: " << error << "\n";
      return kExitUsage;
    }
    std::vector<uint8_t> capsule;
    if (!BuildCapsule(image, layout, root.get(), signing.get(), tag, &capsule, &error)) {
      std::cerr << "capsule: " << error << "\n";
      return kExitUsage;
    }
    if (capsule.size() > 0x400800) {
      std::cerr << "capsule: warning: " << capsule.size() << " bytes exceeds the installed MaxImageSize 4196352\n";
    }
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(capsule.data()), static_cast<std::streamsize>(capsule.size()));
    if (!out.flush()) {
      std::cerr << "capsule: " << out_path << ": cannot write\n";
      return kExitUsage;
    }
    std::cout << out_path << ": " << capsule.size() << " bytes, " << layout.areas.size() << " areas\n";
    return kExitOk;
  }

  if (*inspect) {
    InspectOptions options;
    options.max_image_size = max_size;
    options.tag = imagewarden::kPlatformTag;
    if (!root_path.empty()) {
      simcrypto::Modulus m;
      if (!LoadRootModulus(root_path, &m)) return kExitUsage;
      options.root_key = m;
    }
    Loaded loaded;
    if (int rc = LoadOrReport(capsule_path, &loaded); rc != kExitOk) return rc;
    std::cout << capsule_path << ": " << loaded.bytes.size() << " bytes\n";
    return Inspect(loaded.bytes, options, std::cout) ? kExitOk : kExitRejected;
  }

  // verify
  simcrypto::Modulus root;
  if (!LoadRootModulus(root_path, &root)) return kExitUsage;
  Loaded loaded;
  if (int rc = LoadOrReport(capsule_path, &loaded); rc != kExitOk) {
    if (rc == kExitRejected) std::cout << "EFI_SECURITY_VIOLATION\n";
    return rc;
  }
  DriverRun run;
  if (!fw_image_path.empty()) {
    std::string error;
    auto image = emu::LoadImageWarden(fw_image_path, &error);
    if (!image) {
      std::cerr << "capsule: " << error << "\n";
      return kExitUsage;
    }
    emu::ImageWardenRun e = emu::VerifyWithImage(*image, loaded.bytes, std::vector<uint8_t>(root.begin(), root.end()));
    run.started = e.started;
    run.start_status = e.start_status;
    run.status = e.status;
    run.error = e.error.empty() ? "" : fw_image_path + ": " + e.error;
  } else {
    run = VerifyWithDriver(loaded.bytes, root, driver_path.empty() ? DefaultDriverPath() : driver_path);
  }
  if (!run.started) {
    std::cerr << "capsule: " << run.error << "\n";
    return run.start_status == EFI_LOAD_ERROR ? kExitUsage : kExitRejected;
  }
  std::cout << simdxe::StatusName(run.status) << "\n";
  if (EFI_ERROR(run.status)) {
    std::cout << "rejected by the driver; `capsule inspect` tells which check fails\n";
    return kExitRejected;
  }
  std::cout << "the capsule may be flashed\n";
  return kExitOk;
}
