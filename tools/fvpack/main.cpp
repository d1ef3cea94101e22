// fvpack: packages the two firmware images into one firmware volume:
// LinkForge as a PEIM (PEI dependency on AgentPolicy, PE32, name) and
// ImageWarden as a driver (DXE dependency on the SMM base protocol and the
// crypto service, PE32, name).
#include <CLI/CLI.hpp>
#include <iostream>

#include "emu/file_io.h"
#include "emu/fv.h"
#include "emu/image_files.h"

int main(int argc, char** argv) {
  CLI::App app{"Package LinkForge.efi and ImageWarden.efi into a firmware volume"};
  app.set_version_flag("--version", "fvpack " LF_VERSION);
  std::string linkforge, imagewarden, out;
  app.add_option("--linkforge", linkforge, "LinkForge PE32 image")->required();
  app.add_option("--imagewarden", imagewarden, "ImageWarden PE32+ image")->required();
  app.add_option("-o,--output", out, "firmware volume to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  std::vector<uint8_t> lf, iw;
  for (auto [path, bytes] : {std::pair{&linkforge, &lf}, std::pair{&imagewarden, &iw}}) {
    if (auto problem = emu::ReadWholeFile(*path, emu::kMaxImageFile, bytes)) {
      std::cerr << "fvpack: " << *problem << "\n";
      return 2;
    }
  }
  for (const auto* img : {&lf, &iw}) {
    if (img->size() < 2 || (*img)[0] != 'M' || (*img)[1] != 'Z') {
      std::cerr << "fvpack: " << (img == &lf ? linkforge : imagewarden) << ": not a PE/COFF image\n";
      return 2;
    }
  }
  std::vector<fv::File> files = {
      {emu::kLinkForgeFileGuid, fv::kFileTypePeim,
       {{fv::kSectionPeiDepex, fv::DepexRequireAll({emu::kAgentPolicyGuid})},
        {fv::kSectionPe32, lf},
        {fv::kSectionUserInterface, fv::UserInterface("LinkForge")}}},
      {emu::kImageWardenFileGuid, fv::kFileTypeDriver,
       {{fv::kSectionDxeDepex, fv::DepexRequireAll({emu::kSmmBaseGuid, emu::kCryptoServiceGuid})},
        {fv::kSectionPe32, iw},
        {fv::kSectionUserInterface, fv::UserInterface("ImageWarden")}}},
  };
  // An image too large for the 24-bit FFS sizes is refused, never wrapped.
  std::string error;
  auto volume = fv::BuildVolume(files, &error);
  if (!volume) {
    std::cerr << "fvpack: " << error << " (" << linkforge << ": " << lf.size() << " bytes, " << imagewarden << ": "
              << iw.size() << " bytes)\n";
    return 2;
  }
  if (auto problem = emu::WriteWholeFile(out, *volume)) {
    std::cerr << "fvpack: " << *problem << "\n";
    return 2;
  }
  return 0;
}
