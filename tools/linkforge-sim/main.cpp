// linkforge-sim: boots LinkForge on a simulated board and reports what it did.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "emu/linkforge_emulator.h"
#include "sim/board/boot.h"
#include "sim/board/report.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  if (path == "-") {
    std::cout << text;
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boots the LinkForge PEI module on a simulated board."};
  app.require_subcommand(1);
  CLI::App* boot = app.add_subcommand("boot", "Run the module's boot on a board file");
  std::string board_path = sim::DefaultBoardPath();
  std::vector<std::string> sets;
  std::string vars_path, trace_path, json_path, timeline_path;
  int boots = 1;
  std::string image_path;
  uint64_t max_instructions = emu::kDefaultInstructionLimit;
  boot->add_option("board", board_path, "Board file (TOML)");
  boot->add_option("--set", sets, "Override a board key: KEY=VALUE (TOML key path and value)");
  boot->add_option("--vars", vars_path, "Variable store file, read before and written after each boot");
  boot->add_option("--boots", boots, "Boot this many times in a row with the same store")->check(CLI::Range(1, 1000));
  boot->add_option("--trace", trace_path, "Write the access trace of the (last) boot");
  boot->add_option("--json", json_path, "Write the report as JSON (- for stdout)");
  boot->add_option("--timeline", timeline_path, "Write a Chrome/Perfetto trace-event timeline");
  boot->add_option("--image", image_path,
                   "Run the real LinkForge image (LinkForge.efi or firmware.fv) on the emulated processor");
  boot->add_option("--max-instructions", max_instructions, "Instruction bound of each emulated boot")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  try {
    sim::Board board = sim::Board::Load(board_path);
    for (const auto& s : sets) board.Set(s);

    sim::VariableStore store;
    if (!vars_path.empty()) {
      if (auto problem = store.Load(vars_path)) {
        std::cerr << "linkforge-sim: " << *problem << "\n";
        return 2;
      }
    }
    sim::SeedVariables(board, store);

    // With --image the entry runs on the emulated processor; the board,
    // machine, PEI core and reports stay the same.
    std::optional<emu::LinkForgeImage> image;
    if (!image_path.empty()) {
      std::string error;
      image = emu::LoadLinkForge(image_path, &error);
      if (!image) {
        std::cerr << "linkforge-sim: " << error << "\n";
        return 2;
      }
    }
    std::unique_ptr<emu::LinkForgeEmulator> emulator;
    sim::EntryRunner runner;
    if (image) {
      runner = [&](sim::Platform& p) {
        emulator.reset();
        emulator = std::make_unique<emu::LinkForgeEmulator>(*image, p.machine, *p.pei, max_instructions);
        return emulator->RunEntry();
      };
    }

    std::vector<sim::Boot> runs;
    for (int i = 0; i < boots; ++i) {
      try {
        runs.push_back(sim::RunBoot(board, &store, runner));
      } catch (const emu::EmulationFault& e) {
        std::cerr << "linkforge-sim: " << image_path << ": " << e.what() << "\n";
        return 1;
      }
      if (emulator) {
        auto st = emulator->stats();
        std::cerr << "emulated " << image_path << ", boot " << (i + 1) << ": " << st.instructions
                  << " instructions, stack high-water " << st.stack_high_water << " bytes\n";
      }
      if (!vars_path.empty()) {
        if (auto problem = store.Save(vars_path)) {
          std::cerr << "linkforge-sim: " << *problem << "\n";
          return 2;
        }
      }
    }

    bool json_to_stdout = json_path == "-";
    if (!json_to_stdout) {
      for (size_t i = 0; i < runs.size(); ++i) {
        std::string title = board_path + (runs.size() > 1 ? " (boot " + std::to_string(i + 1) + ")" : "");
        std::cout << (i ? "\n" : "") << sim::TextReport(runs[i], title);
      }
    }
    if (!json_path.empty()) {
      nlohmann::json j;
      if (runs.size() == 1) {
        j = sim::JsonReport(runs[0]);
      } else {
        j = nlohmann::json::array();
        for (auto& r : runs) j.push_back(sim::JsonReport(r));
      }
      if (!WriteFile(json_path, j.dump(2) + "\n")) {
        std::cerr << "linkforge-sim: " << json_path << ": cannot write\n";
        return 2;
      }
    }
    if (!trace_path.empty() && !WriteFile(trace_path, runs.back().machine().trace.Text())) {
      std::cerr << "linkforge-sim: " << trace_path << ": cannot write\n";
      return 2;
    }
    if (!timeline_path.empty() && !WriteFile(timeline_path, sim::Timeline(runs).dump() + "\n")) {
      std::cerr << "linkforge-sim: " << timeline_path << ": cannot write\n";
      return 2;
    }
    for (auto& r : runs) {
      if (r.halted || r.hang) return 1;
    }
    return 0;
  } catch (const sim::BoardError& e) {
    std::cerr << "linkforge-sim: " << e.what() << "\n";
    return 2;
  }
}
