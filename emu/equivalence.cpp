// Running a scenario through the host build and the emulated image.
#include "emu/equivalence.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "linkforge/core/phases.h"
#include "sim/board/board.h"
#include "sim/boot/boot.h"
#include "sim/board/faults.h"
#include "sim/report/report.h"
#include "sim/files/file_io.h"

namespace emu {
namespace {

struct Side {
  std::string fault;  // the access that ended a boot, without the instruction
  std::vector<sim::Trace::Events> traces;
  std::vector<nlohmann::json> reports;
  std::vector<RunStats> stats;
  double seconds = 0;
};

// Both sides see the same flash: the image's bytes.
Side Run(const Scenario& s, const sim::Board& board, const LinkForgeImage& image, bool emulate,
         LinkForgeProcessor* processor) {
  sim::VariableStore store;
  sim::SeedVariables(board, store);
  std::unique_ptr<LinkForgeEmulator> emulator;
  sim::EntryRunner runner;
  if (emulate) {
    runner = [&](sim::Platform& p) {
      emulator.reset();
      emulator = processor ? std::make_unique<LinkForgeEmulator>(*processor, p.machine, *p.pei)
                           : std::make_unique<LinkForgeEmulator>(image, p.machine, *p.pei);
      return emulator->RunEntry();
    };
  } else {
    runner = [&](sim::Platform& p) {
      p.machine.LoadFlash(image.flash);
      return linkforge::LinkForgeEntry(nullptr, p.pei->services());
    };
  }
  Side side;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < s.boots; ++i) {
    sim::Boot boot;
    try {
      boot = sim::RunBoot(board, &store, runner);
    } catch (const std::runtime_error& e) {
      side.fault = e.what();  // no boot to compare: the processor could not be set up
      break;
    }
    if (boot.fault) {
      // A store to flash ends the boot in both builds, reported up to the
      // store; the processor's message adds the instruction.
      const std::string& what = boot.fault->message;
      side.fault = what.substr(0, what.find(" by the instruction"));
      boot.fault->message = boot.abort_message = side.fault;
    }
    nlohmann::json report = sim::JsonReport(boot);
    // The report's source names the build that made it: left out.
    report.erase("source");
    side.reports.push_back(std::move(report));
    side.traces.push_back(boot.machine().trace.Take());
    if (emulator) side.stats.push_back(emulator->stats());
    if (boot.fault) break;
  }
  side.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return side;
}

// Descends only where both values are objects; anything else, arrays included, is compared and
// reported whole. The path grows by "." and the key at each level.
void DiffJson(const nlohmann::json& a, const nlohmann::json& b, const std::string& path, int boot,
              std::vector<Difference>* out) {
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      // A key that b lacks is compared as JSON null, so a value present only in a is reported
      // against "null".
      DiffJson(it.value(), b.contains(it.key()) ? b[it.key()] : nlohmann::json(), path + "." + it.key(), boot, out);
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
      // Only keys missing from a are handled here; shared ones were compared in the first loop and
      // would be reported twice.
      if (!a.contains(it.key())) out->push_back({boot, "report key " + path + "." + it.key(), "(absent)", it->dump()});
    }
  } else if (a != b) {
    out->push_back({boot, "report key " + path, a.dump(), b.dump()});
  }
}

}  // namespace

// Crosses every shipped board with the seven variants and adds two settling scenarios, so 3 boards
// would give 3 * 7 + 2 = 23.
std::vector<Scenario> BuiltInScenarios() {
  std::vector<std::string> boards = sim::ShippedBoardPaths(sim::ShippedSet::kBoardsAndFaults);
  // Generation (device ID), stepping, policy revision and S3 resume.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
      {"", {}},
      {"older generation", {"cpu.device_id=0x7E00"}},
      {"stepping 0", {"cpu.stepping=0"}},
      {"stepping 3", {"cpu.stepping=3"}},
      {"revision 19", {"policy.Revision=19"}},
      {"revision 1", {"policy.Revision=1"}},
      {"S3 resume", {"boot.mode=17"}},
  };
  std::vector<Scenario> out;
  for (const auto& b : boards) {
    std::string stem = std::filesystem::path(b).stem().string();
    for (const auto& [name, sets] : variants) {
      // The variant with the empty name is the unmodified board and is listed under its file stem
      // alone. The final 2 is the number of boots.
      out.push_back({stem + (name.empty() ? "" : ", " + name), b, sets, {}, 2});
    }
  }
  // The lane-parameter settling scan on the default board's x16 card: once
  // settling, once halting on an eleventh distinct value.
  std::vector<std::string> settle = {"cpu.stepping=2", "registers.\"00:01.0+0x214\"=0x00070001",
                                     "registers.\"00:06.0+0x214\"=0x00070001"};
  std::vector<std::string> halt = settle;
  halt.push_back("lane_params.\"dev1:5:49\"=[0,1,2,3,4,5,6,7,8,9,10]");
  out.push_back({"default, settling scan", sim::DefaultBoardPath(), settle, {}, 2});
  out.push_back({"default, settling halt", sim::DefaultBoardPath(), halt, {}, 1});
  return out;
}

// On failure returns nullopt with the reason in *error; one malformed entry rejects the whole
// list.
std::optional<std::vector<Scenario>> LoadScenarios(const std::string& path, std::string* error) {
  sim::ReadOptions options;
  options.what = "the scenario list";
  options.limit = 256u << 20;  // a whole matrix: about 1 KiB a scenario
  std::string text;
  if (auto problem = sim::ReadWholeFile(path, options, &text)) {
    *error = *problem;
    return std::nullopt;
  }
  // Only what makes a scenario: the results of a matrix record are dropped
  // as they are read.
  auto keep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 2 is a key directly inside a scenario object in the outer list. Returning false for
    // such a key drops its value as well, so large results never build up in memory.
    if (event != nlohmann::json::parse_event_t::key || depth != 2) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    return key == "name" || key == "board" || key == "boots" || key == "command" || key == "set" || key == "sets" ||
           key == "faults";
  };
  // With exceptions turned off, malformed JSON yields a discarded value, which fails the array
  // test below and gets the same error.
  nlohmann::json j = nlohmann::json::parse(text, keep, false);
  if (!j.is_array()) {
    *error = path + ": expected a JSON list of scenarios";
    return std::nullopt;
  }
  std::vector<Scenario> out;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("board") || !e["board"].is_string()) {
      *error = path + ": every scenario needs a \"board\" string";
      return std::nullopt;
    }
    Scenario s;
    s.board = e["board"];
    s.name = e.value("name", s.board);
    s.boots = e.value("boots", 2);
    // The name comes from "name", else from a "command" string, else from the board path.
    if (!e.contains("name") && e.contains("command") && e["command"].is_string()) s.name = e["command"];
    // "set" and "sets" are two spellings of the same list and are both appended to s.sets, "set"
    // first.
    for (const char* key : {"set", "sets", "faults"}) {
      if (!e.contains(key)) continue;
      if (!e[key].is_array()) {
        *error = path + ": \"" + key + "\" is a list of strings";
        return std::nullopt;
      }
      for (const auto& v : e[key]) {
        if (!v.is_string()) {
          *error = path + ": \"" + key + "\" holds strings";
          return std::nullopt;
        }
        (std::string(key) == "faults" ? s.faults : s.sets).push_back(v);
      }
    }
    out.push_back(s);
  }
  return out;
}

// Boots of a scenario run in sequence, so the longest run covers the shorter ones. Boot counts 1,
// 3 and 2 of the same scenario become one entry with 3 boots and the second one's name, in the
// place of the first.
std::vector<Scenario> CombineBootCounts(const std::vector<Scenario>& list) {
  std::vector<Scenario> out;
  std::map<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>, size_t> index;  // -> out
  for (const auto& s : list) {
    // Overrides and faults are compared as ordered lists, so the same ones in another order stay a
    // separate scenario.
    auto [it, added] = index.try_emplace({s.board, s.sets, s.faults}, out.size());
    if (added) {
      out.push_back(s);
    } else if (s.boots > out[it->second].boots) {
      out[it->second].boots = s.boots;
      out[it->second].name = s.name;
    }
  }
  return out;
}

Comparison CompareScenario(const Scenario& s, const LinkForgeImage& image, LinkForgeProcessor* processor) {
  // One board, its overrides and faults applied, for both builds.
  sim::Board board = sim::Board::Load(s.board);
  for (const auto& set : s.sets) board.Set(set);
  for (const auto& fault : s.faults) sim::AddFault(board, fault);
  Side host = Run(s, board, image, false, nullptr);
  Side emu = Run(s, board, image, true, processor);
  Comparison c;
  if (host.fault != emu.fault || host.traces.size() != emu.traces.size()) {
    // The number is that of the first boot not completed on both sides: with 2 host traces and 1
    // emulated, it is 2. Both sides ending in the same fault after equally many boots is no
    // difference.
    c.differences.push_back({(int)std::min(host.traces.size(), emu.traces.size()) + 1, "fault",
                             host.fault.empty() ? "(none)" : host.fault, emu.fault.empty() ? "(none)" : emu.fault});
  }
  c.stats = emu.stats;
  c.host_seconds = host.seconds;
  c.image_seconds = emu.seconds;
  for (size_t b = 0; b < host.traces.size() && b < emu.traces.size(); ++b) {
    int boot = (int)b + 1;
    // Events that print the same lines are the same trace; otherwise the
    // printed lines say where the two part.
    const auto& hx = host.traces[b];
    const auto& ex = emu.traces[b];
    bool same = hx.size() == ex.size();
    for (size_t i = 0; same && i < hx.size(); ++i) same = sim::Trace::SameLine(hx[i], ex[i]);
    // Event lists can differ and still print the same text, so the full text decides. The event
    // comparison above merely avoids printing in the common case.
    if (!same && sim::Trace::Text(hx) != sim::Trace::Text(ex)) {
      std::istringstream x(sim::Trace::Text(hx)), y(sim::Trace::Text(ex));
      std::string lx, ly;
      for (int line = 1;; ++line) {
        // Both streams are read on every pass to stay on the same line number; the side that ends
        // first is shown as "(end)".
        bool gx = (bool)std::getline(x, lx), gy = (bool)std::getline(y, ly);
        if (!gx && !gy) break;
        if (!gx) lx = "(end)";
        if (!gy) ly = "(end)";
        if (lx != ly) {
          c.differences.push_back({boot, "trace line " + std::to_string(line), lx, ly});
          break;  // the first divergence says where
        }
      }
    }
    // Reports are compared even when the traces differ. The index is valid because Run adds a
    // report and a trace together for each completed boot.
    DiffJson(host.reports[b], emu.reports[b], "", boot, &c.differences);
  }
  return c;
}

}  // namespace emu
