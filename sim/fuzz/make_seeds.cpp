// Writes the seed inputs of the board, policy, SaPegData and store targets
// from the shipped boards: each board file (a few with --set values), each
// board's policy bytes, what its first boot saved, and the saved store.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/fuzz/fuzz_common.h"

namespace {
bool failed = false;

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    failed = true;
  }
}

void Write(const std::string& path, const std::string& text) { Write(path, std::vector<uint8_t>(text.begin(), text.end())); }

template <typename T>
void Append(std::vector<uint8_t>& out, const T* p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + sizeof(T));
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Board text followed by NUL-separated --set assignments.
std::string WithSets(std::string text, const std::vector<std::string>& sets) {
  for (const auto& s : sets) text += '\0' + s;
  return text;
}

// boards/*.toml and boards/faults/*.toml, by file name.
void WriteBoardSeeds(const std::string& dir) {
  std::string boards = std::filesystem::path(sim::DefaultBoardPath()).parent_path().string();
  std::vector<std::filesystem::path> paths;
  for (const std::string& d : {boards, boards + "/faults"}) {
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      if (e.path().extension() == ".toml") paths.push_back(e.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) Write(dir + "/board/" + p.stem().string(), ReadText(p.string()));
  Write(dir + "/board/default-with-sets",
        WithSets(ReadText(sim::DefaultBoardPath()), {"policy.Revision=19", "cpu.stepping=0", "peg.lane_config=2"}));
  // Small boards: most keys left to their defaults.
  Write(dir + "/board/small-with-sets",
        WithSets("[cpu]\nstepping = 3\n", {"registers.\"00:00.0+0xe4\"=0x400", "policy.PegMaxLinkSpeed=[3,0,0,0]"}));
  Write(dir + "/board/stuck-link",
        "[pci]\nfunctions = [\"00:01.0\"]\n[peg.\"00:01.0\"]\nendpoint_id = 0x7D807E57\nlink_up_reads = -1\n");
  // What building needs of a board: a function a section uses, refused when
  // the board loads; brought by a later --set; a register below the hub's
  // bridge, reached through the bus numbers a register before it gives.
  Write(dir + "/board/needs-its-port", "[pci]\nfunctions = [\"00:01.0\"]\n[lane_params]\n\"dev6:0:49\" = 5\n");
  Write(dir + "/board/set-brings-the-port",
        WithSets("[pci]\nfunctions = [\"00:01.0\"]\n",
                 {"lane_params.\"dev6:0:49\"=5", "pci.functions=[\"00:01.0\", \"00:06.0\"]"}));
  Write(dir + "/board/register-below-bridge",
        "[behind.\"00:1e.0\"]\ndevices = [{ class = 0x020000, bars = [\"mem32:4K\"] }]\n"
        "[registers]\n\"00:1e.0+0x18\" = 0x00010100\n\"01:00.0+0x2c\" = 0x12345678\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  for (const char* sub : {"board", "policy", "sa_peg_data", "store"}) std::filesystem::create_directories(dir + "/" + sub);
  WriteBoardSeeds(dir);
  const auto& boards = lffuzz::ShippedBoards();
  for (size_t i = 0; i < boards.size(); ++i) {
    sim::VariableStore store;
    sim::Boot boot = sim::RunBoot(boards[i], &store, false);
    const linkforge::AgentPolicy* policy = boot.platform->policy;
    std::vector<uint8_t> seed{(uint8_t)i};
    // The policy as the platform installed it: the boot wrote some fields
    // back, so rebuild it.
    auto fresh = sim::BuildPlatform(boards[i], nullptr);
    policy = fresh->policy;
    Append(seed, policy);
    Append(seed, linkforge::GetPlatformData(policy));
    Append(seed, linkforge::GetGraphicsConfig(policy));
    Append(seed, linkforge::GetMemoryMapConfig(policy));
    Append(seed, linkforge::GetLinkConfig(policy));
    Write(dir + "/policy/board" + std::to_string(i), seed);
    if (boot.sa_peg_data) {
      std::vector<uint8_t> saved{(uint8_t)i};
      saved.insert(saved.end(), boot.sa_peg_data->begin(), boot.sa_peg_data->end());
      Write(dir + "/sa_peg_data/board" + std::to_string(i), saved);
      if (i == 0) {
        // The default board's record cut short, doubled, empty, and ones as
        // long as the short one.
        std::vector<uint8_t> shorter(saved.begin(), saved.end() - 1), longer = saved, ones(saved.size() - 2, 0xFF);
        longer.insert(longer.end(), saved.begin(), saved.end());
        ones.insert(ones.begin(), 0);
        Write(dir + "/sa_peg_data/board0-short", shorter);
        Write(dir + "/sa_peg_data/board0-long", longer);
        Write(dir + "/sa_peg_data/board0-empty", std::vector<uint8_t>{0});
        Write(dir + "/sa_peg_data/board0-ones23", ones);
        Write(dir + "/store/saved", store.Serialize());
      }
    }
  }
  return failed ? 1 : 0;
}
