// fvpack: packages the two firmware images into one firmware volume:
// LinkForge as a PEIM (PEI dependency on AgentPolicy, PE32, name) and
// ImageWarden as a driver (DXE dependency on the SMM base protocol and the
// crypto service, PE32, name); and takes volumes apart again (list,
// inspect, extract).
#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>
#include <sstream>

#include "emu/file_io.h"
#include "emu/fv.h"
#include "emu/image_files.h"
#include "emu/pe_image.h"
#include "sim/files/file_io.h"
#include "tools/fvpack/listing.h"
#include "tools/common/cli.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr uint16_t kMachineIa32 = 0x014C;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kSubsystemBootServiceDriver = 11;

int Fail(const std::string& message) {
  std::cerr << "fvpack: " << message << "\n";
  return kExitUsage;
}

// What each input must be: the PEIM executes in place on the 32-bit PEI
// processor, the driver is loaded by the 64-bit DXE dispatcher; both are
// EFI boot-service drivers, as the image link makes them.
struct Role {
  const char* option;
  bool pe32_plus;
  uint16_t machine;
  const char* what;
};
constexpr Role kLinkForgeRole = {"--linkforge", false, kMachineIa32, "an IA-32 PE32 image"};
constexpr Role kImageWardenRole = {"--imagewarden", true, kMachineX64, "an x64 PE32+ image"};

bool Fits(const emu::PeImage& pe, const Role& role) {
  return pe.pe32_plus == role.pe32_plus && pe.machine == role.machine;
}

std::string Describe(const emu::PeImage& pe) {
  char machine[8];
  std::snprintf(machine, sizeof machine, "0x%04X", pe.machine);
  return std::string(pe.pe32_plus ? "a PE32+" : "a PE32") + " image for machine " + machine +
         (pe.machine == kMachineIa32 ? " (IA-32)" : pe.machine == kMachineX64 ? " (x64)" : "") + ", subsystem " +
         std::to_string(pe.subsystem);
}

// The image's headers as its role needs them, or the problem.
[[nodiscard]] std::optional<std::string> CheckImage(const std::string& path, const std::vector<uint8_t>& bytes,
                                                    const Role& role, const Role& other) {
  const std::string head = path + ": " + role.option + " needs " + role.what + " (EFI boot-service driver)";
  if (bytes.size() < 0x40) return head + "; this file has " + std::to_string(bytes.size()) + " bytes";
  std::string error;
  auto pe = emu::PeImage::Parse(bytes, &error);
  if (!pe) return head + "; " + error;
  if (!Fits(*pe, role)) {
    return head + "; this is " + Describe(*pe) + (Fits(*pe, other) ? std::string(", the ") + other.option +
                                                                         " image: are the two swapped?"
                                                                   : "");
  }
  if (pe->subsystem != kSubsystemBootServiceDriver) {
    return head + "; its subsystem is " + std::to_string(pe->subsystem) + ", not " +
           std::to_string(kSubsystemBootServiceDriver);
  }
  return std::nullopt;
}

int Pack(const std::string& linkforge, const std::string& imagewarden, const std::string& out) {
  // Paths are compared as the files they name (links, "./", hard links).
  sim::PathIdentity lf_id, iw_id, out_id;
  for (auto [path, id] : {std::pair{&linkforge, &lf_id}, {&imagewarden, &iw_id}, {&out, &out_id}}) {
    if (auto problem = sim::IdentifyPath(*path, id)) return Fail(*problem);
  }
  if (lf_id == iw_id) return Fail(linkforge + " and " + imagewarden + ": --linkforge and --imagewarden name one file");
  if (out_id == lf_id || out_id == iw_id) {
    return Fail(out + ": the output is also the " + std::string(out_id == lf_id ? "--linkforge" : "--imagewarden") +
                " input");
  }
  std::vector<uint8_t> lf, iw;
  for (auto [path, bytes] : {std::pair{&linkforge, &lf}, std::pair{&imagewarden, &iw}}) {
    if (auto problem = emu::ReadWholeFile(*path, emu::kMaxImageFile, bytes)) return Fail(*problem);
  }
  if (lf == iw) return Fail(linkforge + " and " + imagewarden + " hold the same bytes: one image given twice");
  if (auto problem = CheckImage(linkforge, lf, kLinkForgeRole, kImageWardenRole)) return Fail(*problem);
  if (auto problem = CheckImage(imagewarden, iw, kImageWardenRole, kLinkForgeRole)) return Fail(*problem);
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
    return Fail(error + " (" + linkforge + ": " + std::to_string(lf.size()) + " bytes, " + imagewarden + ": " +
                std::to_string(iw.size()) + " bytes)");
  }
  if (auto problem = emu::WriteWholeFile(out, *volume)) return Fail(*problem);
  return kExitOk;
}

[[nodiscard]] std::optional<std::string> ReadVolumeFile(const std::string& path, fv::Volume* volume,
                                                        std::vector<uint8_t>* bytes) {
  if (auto problem = emu::ReadWholeFile(path, emu::kMaxImageFile, bytes)) return problem;
  std::string error;
  auto v = fv::ReadVolume(*bytes, &error);
  if (!v) return path + ": not a firmware volume this tool reads: " + error;
  *volume = std::move(*v);
  return std::nullopt;
}

// The one file named by its GUID or its UI name.
[[nodiscard]] std::optional<std::string> FindFile(const fv::Volume& v, const std::string& name,
                                                  const fv::FoundFile** found) {
  const auto guid = fv::ParseGuid(name);
  std::vector<const fv::FoundFile*> matches;
  for (const fv::FoundFile& f : v.files) {
    if ((guid && std::memcmp(&f.name, &*guid, sizeof f.name) == 0) || fvpack::UserInterfaceName(f) == name) {
      matches.push_back(&f);
    }
  }
  if (matches.empty()) {
    std::string names;
    for (const fv::FoundFile& f : v.files) {
      const std::string ui = fvpack::UserInterfaceName(f);
      names += (names.empty() ? "" : ", ") + (ui.empty() ? sim::GuidText(f.name) : ui);
    }
    return "no file '" + name + "' in the volume (it holds: " + (names.empty() ? "nothing" : names) + ")";
  }
  if (matches.size() > 1) return "'" + name + "' names " + std::to_string(matches.size()) + " files; give its GUID";
  *found = matches[0];
  return std::nullopt;
}

int Extract(const std::string& volume_path, const std::string& name, bool whole, const std::string& out) {
  sim::PathIdentity in_id, out_id;
  if (auto problem = sim::IdentifyPath(volume_path, &in_id)) return Fail(*problem);
  if (auto problem = sim::IdentifyPath(out, &out_id)) return Fail(*problem);
  if (in_id == out_id) return Fail(out + ": the output is also the volume");
  fv::Volume v;
  std::vector<uint8_t> bytes;
  if (auto problem = ReadVolumeFile(volume_path, &v, &bytes)) return Fail(*problem);
  const fv::FoundFile* f = nullptr;
  if (auto problem = FindFile(v, name, &f)) return Fail(volume_path + ": " + *problem);
  std::vector<uint8_t> data;
  if (whole) {
    data.assign(bytes.begin() + static_cast<long>(f->offset), bytes.begin() + static_cast<long>(f->offset + f->size));
  } else {
    size_t images = 0;
    for (const fv::Section& s : f->sections) {
      if (s.type != fv::kSectionPe32) continue;
      ++images;
      data = s.data;
    }
    if (images != 1) {
      return Fail(volume_path + ": file " + name + " holds " + std::to_string(images) +
                  " PE32 sections; --whole writes the whole file");
    }
  }
  if (auto problem = emu::WriteWholeFile(out, data)) return Fail(*problem);
  return kExitOk;
}

int Run(int argc, char** argv) {
  CLI::App app{"Package LinkForge.efi and ImageWarden.efi into a firmware volume, or take a volume apart.\n"
               "With no subcommand: fvpack --linkforge LinkForge.efi --imagewarden ImageWarden.efi -o firmware.fv"};
  app.set_version_flag("--version", "fvpack " LF_VERSION);
  app.require_subcommand(0, 1);
  std::string linkforge, imagewarden, out;
  app.add_option("--linkforge", linkforge, "LinkForge: an IA-32 PE32 image, EFI boot-service driver subsystem");
  app.add_option("--imagewarden", imagewarden, "ImageWarden: an x64 PE32+ image, EFI boot-service driver subsystem");
  app.add_option("-o,--output", out, "firmware volume to write (never one of the inputs)");

  std::string volume_path, file_name, extract_out;
  bool json = false, whole = false;
  CLI::App* list = app.add_subcommand("list", "One line a file: offset, size (hex), type, GUID, name");
  list->add_option("volume", volume_path, "firmware volume")->required();
  CLI::App* inspect = app.add_subcommand("inspect", "Each file with its sections, checksums and where they lie");
  inspect->add_option("volume", volume_path, "firmware volume")->required();
  inspect->add_flag("--json", json, "write the reading as JSON to standard output");
  CLI::App* extract = app.add_subcommand("extract", "Write one file's PE32 image (or the whole FFS file) out");
  extract->add_option("volume", volume_path, "firmware volume")->required();
  extract->add_option("--file", file_name, "the file: its UI name (LinkForge) or GUID")->required();
  extract->add_flag("--whole", whole, "write the whole FFS file, header and sections, not only its PE32 image");
  extract->add_option("-o,--output", extract_out, "file to write")->required();
  if (auto rc = toolcli::Parse(app, "fvpack", argc, argv)) return *rc;
  if (*list || *inspect || *extract) {
    for (auto [name, value] : {std::pair{"--linkforge", &linkforge}, {"--imagewarden", &imagewarden}, {"-o", &out}}) {
      if (!value->empty()) return Fail(std::string(name) + " packages a volume; it does not go with a subcommand");
    }
  }
  if (*extract) return Extract(volume_path, file_name, whole, extract_out);
  if (*list || *inspect) {
    fv::Volume v;
    std::vector<uint8_t> bytes;
    if (auto problem = ReadVolumeFile(volume_path, &v, &bytes)) return Fail(*problem);
    std::ostringstream text;
    if (*list) {
      fvpack::List(v, text);
    } else if (json) {
      text << fvpack::InspectJson(v).dump(2) << "\n";
    } else {
      fvpack::Inspect(v, text);
    }
    std::cout << text.str();
    return kExitOk;
  }
  for (auto [name, value] : {std::pair{"--linkforge", &linkforge}, {"--imagewarden", &imagewarden}, {"-o", &out}}) {
    if (value->empty()) return Fail(std::string(name) + " is required to package a volume (see --help)");
  }
  return Pack(linkforge, imagewarden, out);
}

}  // namespace

int main(int argc, char** argv) {
  int rc = toolcli::Guarded("fvpack", kExitUsage, [&] { return Run(argc, argv); });
  // What went to standard output must have arrived (a full disk, a closed pipe).
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "fvpack: standard output: cannot write\n";
    return kExitUsage;
  }
  return rc;
}
