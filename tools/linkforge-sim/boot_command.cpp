// linkforge-sim boot: the boots of one board and every output they write.
#include "tools/linkforge-sim/boot_command.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "emu/containment.h"
#include "emu/gdb_boards.h"
#include "emu/debug_file.h"
#include "emu/gdb_stub.h"
#include "emu/image_coverage.h"
#include "emu/linkforge_emulator.h"
#include "sim/board/board.h"
#include "sim/boot/boot.h"
#include "sim/report/boot_page.h"
#include "sim/report/report.h"
#include "sim/report/timeline.h"
#include "sim/files/file_io.h"
#include "sim/files/text.h"
#include "tools/common/cli.h"

namespace sim {

namespace {

constexpr int kMaxBoots = 1000;
// The second wall around `boot --image`: the child process the boots run in
// (emu/containment.h) gets the base address space and twice the record
// budget, and twice the boots' host-time budget and half a minute a boot.
constexpr uint64_t kContainedCpuSecondsPerBoot = 30;

// boot --gdb: outlives the run, so that a waiting client hears how it ended.
std::unique_ptr<emu::GdbStub> gdb_stub;

// One line whatever the paths and values in it hold.
int Fail(const std::string& message) {
  std::cerr << "linkforge-sim: " << sim::EscapeControls(message) << "\n";
  return 2;
}

// Every file the run reads or writes, by option, so that no output lands on
// an input or on another output.
struct NamedPath {
  std::string option, path;
  bool output;
};

[[nodiscard]] std::optional<std::string> CheckPaths(const std::vector<NamedPath>& paths) {
  std::vector<std::pair<const NamedPath*, sim::PathIdentity>> seen;
  int to_stdout = 0;
  for (const auto& p : paths) {
    if (p.path.empty()) continue;
    if (p.output && p.path == "-") {
      if (++to_stdout > 1) return "only one output can go to standard output";
      continue;
    }
    sim::PathIdentity id;
    if (auto problem = sim::IdentifyPath(p.path, &id)) return problem;
    for (const auto& [other, other_id] : seen) {
      if (other_id == id && (p.output || other->output)) {
        return other->option + " " + other->path + " and " + p.option + " " + p.path + " are the same file";
      }
    }
    seen.push_back({&p, id});
  }
  return std::nullopt;
}

// A list of reports as nlohmann's dump(2) of an array prints it.
std::string Indented(const std::string& text) {
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

int Run(const BootCommandOptions& o) {
  // Shipped boards by name: `boot x8-x8`.
  std::string board_path = sim::FindBoardFile(o.board_path);
  std::error_code ec;
  if (std::filesystem::symlink_status(board_path, ec).type() == std::filesystem::file_type::not_found &&
      std::filesystem::path(board_path).is_relative()) {
    std::vector<std::string> names;
    const std::filesystem::path dir = std::filesystem::path(sim::DefaultBoardPath()).parent_path();
    for (const auto& p : sim::ShippedBoardPaths(sim::ShippedSet::kBoardsAndFaults)) {
      names.push_back(std::filesystem::path(p).lexically_relative(dir).replace_extension().string());
    }
    std::string name = std::filesystem::path(board_path).replace_extension().string();
    auto nearest = sim::Nearest(name, names);
    return Fail(board_path + ": no such board file here, nor a shipped board (" +
                (nearest ? "did you mean " + *nearest + "? " : "") + "linkforge-sim boards lists them)");
  }
  const auto& sets = o.sets;
  const auto& faults = o.faults;
  const auto& vars_path = o.vars_path;
  const auto& trace_path = o.trace_path;
  const auto& json_path = o.json_path;
  const auto& timeline_path = o.timeline_path;
  const auto& html_path = o.html_path;
  const auto& image_path = o.image_path;
  const auto& coverage_path = o.coverage_path;
  const auto& gdb_text = o.gdb_text;
  const uint64_t max_instructions = o.max_instructions, record_budget_mib = o.record_budget_mib;
  const double host_time_limit = o.host_time_limit;
  const int* boots = &o.boots;  // checked 1..kMaxBoots as it was parsed

  // A change's text is TOML, which is UTF-8 (the matrix checks its own the same way).
  for (const auto& [what, texts] : {std::pair{"--set", &sets}, {"--fault", &faults}}) {
    for (const auto& text : *texts) {
      if (auto p = sim::NotUtf8Problem(what, text)) return Fail(*p);
    }
  }

  // Outputs are checked before anything runs: a run refused here, or one
  // that fails later, leaves the store and every output as they were.
  if (!coverage_path.empty() && image_path.empty()) {
    return Fail("--coverage FILE records the lines the image runs: give --image (the host build's coverage is "
                "scripts/coverage's)");
  }
  if (auto p = CheckPaths({{"board", board_path, false},
                           {"--image", image_path, false},
                           {"--coverage", coverage_path, true},
                           {"--vars", vars_path, true},
                           {"--json", json_path, true},
                           {"--trace", trace_path, true},
                           {"--timeline", timeline_path, true},
                           {"--html", html_path, true}})) {
    return Fail(*p);
  }

  // With --coverage the line table is read before anything boots, here:
  // reading it runs llvm-dwarfdump, which a contained run may not start.
  std::optional<emu::LineTable> lines;
  if (!coverage_path.empty()) {
    std::string error;
    auto image = emu::LoadLinkForge(image_path, &error);
    if (!image) return Fail(error);
    std::string debug = emu::DebugFileBeside(image_path, "LinkForge"), problem;
    lines = emu::LineTable::Load(debug, image->pe, emu::SourceRoots(debug), &problem);
    if (!lines) return Fail(problem);
    if (!lines->sources_found()) {
      std::cerr << "linkforge-sim: warning: the image's sources are neither in the current folder nor above "
                << debug << "; the tracefile names them as " << lines->files().front() << "\n";
    }
  }

  // The boots and every output. With --image they run contained: in a
  // child process whose abort, crash or exhausted memory or CPU time the
  // parent reports (emu/containment.h); the store's lock is then the
  // parent's, held for both attempts.
  auto run_boots = [&](bool lock_held) -> int {
    try {
      sim::Board board = sim::Board::Load(board_path);
      for (const auto& warning : board.warnings()) std::cerr << "linkforge-sim: warning: " << warning << "\n";
      std::vector<sim::BoardChange> changes;
      for (const auto& s : sets) changes.push_back(sim::BoardChange::Set(s));
      for (const auto& f : faults) changes.push_back(sim::BoardChange::Fault(f));
      board.Apply(changes);

      // The store is locked for the whole run: a second run on it waits, then
      // reads what this one wrote.
      sim::FileLock lock;
      sim::VariableStore store;
      sim::OutputFile store_out;
      bool store_new = false;
      if (!vars_path.empty()) {
        if (!lock_held) {
          if (auto p = lock.Acquire(vars_path)) return Fail(*p);
        }
        if (auto p = store.Load(vars_path, &store_new)) return Fail(*p);
        if (auto p = store_out.Open(vars_path)) return Fail(*p);
      }
      sim::SeedVariables(board, store);

      // With --image the entry runs on the emulated processor; the board,
      // machine, PEI core and reports stay the same.
      std::optional<emu::LinkForgeImage> image;
      if (!image_path.empty()) {
        std::string error;
        image = emu::LoadLinkForge(image_path, &error);
        if (!image) return Fail(error);
      }
      emu::ImageBlocks blocks;
      std::unique_ptr<emu::LinkForgeEmulator> emulator;
      sim::EntryRunner runner;
      if (image) {
        runner = [&](sim::Platform& p) {
          emulator = std::make_unique<emu::LinkForgeEmulator>(*image, p.machine, *p.pei, max_instructions,
                                                              lines.has_value());
          // A replay after the emulator library died runs without the
          // debugger, whose client saw the first run end.
          if (gdb_stub && !emu::ContainedReplay()) {
            gdb_stub->Attach(emulator->cpu(), emu::LinkForgeDebugTarget(*gdb_stub, *image, p.machine,
                                                                       emu::DebugFileBeside(image_path, "LinkForge")));
          }
          return emulator->RunEntry();
        };
      }

      bool report_to_stdout = json_path != "-" && trace_path != "-" && timeline_path != "-" && html_path != "-" &&
                              coverage_path != "-";
      sim::OutputFile text_out, json_out, trace_out, timeline_out, html_out, coverage_out;
      if (report_to_stdout) {
        if (auto p = text_out.Open("-")) return Fail(*p);
      }
      for (auto [out, path] : {std::pair{&json_out, &json_path}, {&trace_out, &trace_path}, {&timeline_out, &timeline_path},
                               {&html_out, &html_path}, {&coverage_out, &coverage_path}}) {
        if (path->empty()) continue;
        if (auto p = out->Open(*path)) return Fail(*p);
      }

      // Each boot is reported as it ends and then freed (its machine, PEI core
      // and memory below 4 GiB); only the last is kept, and only for --trace.
      sim::BootLimits boot_limits;
      boot_limits.record_budget = record_budget_mib << 20;
      boot_limits.host_time_limit_ns = (uint64_t)(host_time_limit * 1e9);
      // What produced the reports, in each of them.
      sim::BootSource source{board_path, sets, faults, image_path, (int)*boots, 1, vars_path, store_new,
                             "linkforge-sim " LF_VERSION};
      sim::TimelineWriter timeline;
      timeline_out.Write(timeline.Begin(source));
      if (*boots > 1) json_out.Write("[\n");
      std::optional<sim::Boot> last;
      // The page is worked out only when asked for: a boot without it costs nothing more.
      std::optional<sim::BootPage> page;
      if (html_out.is_open()) page.emplace(board_path, (size_t)*boots);
      bool stopped = false;
      for (int i = 0; i < *boots; ++i) {
        sim::Boot run;
        try {
          // A fault of the board or of the processor ends the boot as a
          // hang does (Boot::fault); one that leaves no boot is said here.
          run = sim::RunBoot(board, &store, runner, true, boot_limits);
        } catch (const emu::EmulationFault& e) {
          std::cerr << "linkforge-sim: " << image_path << ": " << e.what() << "\n";
          return 1;
        } catch (const std::bad_alloc&) {
          std::cerr << "linkforge-sim: boot " << (i + 1) << " ran out of host memory\n";
          return 1;
        }
        if (emulator) {
          auto st = emulator->stats();
          std::cerr << "emulated " << image_path << ", boot " << (i + 1) << ": " << st.instructions
                    << " instructions, stack high-water " << st.stack_high_water << " bytes\n";
          emu::AddImageBlocks(&blocks, emulator->blocks());
          emulator.reset();  // before the boot's machine goes
        }
        source.boot = i + 1;
        run.source = source;
        std::string title = board_path + (*boots > 1 ? " (boot " + std::to_string(i + 1) + ")" : "");
        const sim::BootOutcome outcome = sim::OutcomeOf(run);
        // Each output is worked out only when asked for, and the long ones
        // (timeline, trace) are written as they are made.
        if (text_out.is_open()) text_out.Write((i ? "\n" : "") + sim::TextReport(outcome, title));
        if (json_out.is_open()) {
          std::string json = sim::JsonReport(outcome).dump(2);
          json_out.Write(*boots > 1 ? (i ? ",\n" : "") + Indented(json) : json);
        }
        if (timeline_out.is_open()) timeline.Add(outcome, [&](const std::string& piece) { timeline_out.Write(piece); });
        if (page) page->Add(outcome);
        stopped |= run.stopped();
        // Only the last boot's trace is written: no earlier boot is kept. A
        // replay that stopped where the emulator library died ends the run
        // with this boot.
        const bool last_boot = i + 1 == *boots || emu::ContainedStopReached();
        if (!trace_path.empty() && last_boot) last.emplace(std::move(run));
        // A replay that stopped where the emulator library died ends the run:
        // later boots would run into the same code.
        if (emu::ContainedStopReached()) {
          if (i + 1 < *boots) {
            std::cerr << "linkforge-sim: the run ends with boot " << (i + 1) << "; boots " << (i + 2) << " to "
                      << *boots << " were not run\n";
          }
          break;
        }
      }
      json_out.Write(*boots > 1 ? "\n]\n" : "\n");
      timeline_out.Write(timeline.End() + "\n");
      if (last) last->machine().trace.Stream([&](const std::string& piece) { trace_out.Write(piece); });
      if (page) html_out.Write(page->Html());
      if (lines) coverage_out.Write(lines->Tracefile(blocks, ""));

      // Reports first, the store last: a run that could not write its reports
      // does not change the store.
      for (sim::OutputFile* out : {&text_out, &json_out, &trace_out, &timeline_out, &html_out, &coverage_out}) {
        if (!out->is_open()) continue;
        if (auto p = out->Commit()) return Fail(*p);
      }
      if (!vars_path.empty()) {
        store_out.Write(store.Serialize());
        if (auto p = store_out.Commit()) return Fail(*p);
      }
      return stopped ? 1 : 0;
    } catch (const sim::BoardError& e) {
      return Fail(e.what());
    } catch (const std::bad_alloc&) {
      std::cerr << "linkforge-sim: out of host memory\n";
      return 1;
    } catch (const std::exception& e) {
      return Fail(std::string("the model could not run: ") + e.what());
    }
  };
  if (image_path.empty()) return run_boots(false);
  // The debugger listens in this process; its client connects to the child.
  if (!gdb_text.empty()) {
    std::string error;
    auto endpoint = emu::ParseGdbEndpoint(gdb_text, &error);
    if (!endpoint) return Fail(error);
    gdb_stub = emu::GdbStub::Listen(*endpoint, &error);
    if (!gdb_stub) return Fail(error);
    std::cerr << "linkforge-sim: waiting for GDB on " << gdb_stub->address() << " (target remote "
              << gdb_stub->address() << ")\n";
  }
  sim::FileLock contained_lock;
  if (!vars_path.empty()) {
    if (auto p = contained_lock.Acquire(vars_path)) return Fail(*p);
  }
  emu::ContainLimits limits;
  limits.address_space = emu::kContainedBaseAddressSpace + 2 * (record_budget_mib << 20);
  limits.cpu_seconds = ((uint64_t)(2 * host_time_limit) + kContainedCpuSecondsPerBoot) * (uint64_t)*boots;
  limits.allow_accept = gdb_stub != nullptr;
  return emu::RunContained("linkforge-sim", limits, [&] {
    int rc = run_boots(true);
    if (gdb_stub) gdb_stub->Finish(rc);  // the client hears the exit status from the process it debugged
    return rc;
  });
}

}  // namespace

CLI::App* AddBootCommand(CLI::App& app, BootCommandOptions* options) {
  BootCommandOptions& o = *options;
  o.board_path = sim::DefaultBoardPath();
  o.max_instructions = emu::kDefaultInstructionLimit;
  o.host_time_limit = (double)sim::Machine::kDefaultHostTimeLimitNs / 1e9;
  o.record_budget_mib = sim::Machine::kDefaultRecordBudget >> 20;
  CLI::App* boot = app.add_subcommand("boot", "Run the module's boot on a board file");
  boot->add_option("board", o.board_path,
                   "Board file (TOML), or the name of a shipped board (x8-x8; `linkforge-sim boards` lists them)");
  boot->add_option("--set", o.sets, "Override a board key: KEY=VALUE (TOML key path and value)");
  boot->add_option("--fault", o.faults, "Inject a fault: NAME[=ARG] (`--fault help` lists them)");
  boot->add_option("--vars", o.vars_path, "Variable store file, read before and written after the boots");
  boot->add_option("--boots", o.boots, "Boot this many times in a row with the same store (1..1000)")
      ->type_name("N")
      ->check(toolcli::Count(1, kMaxBoots));
  boot->add_option("--trace", o.trace_path, "Write the access trace of the (last) boot (- for stdout)");
  boot->add_option("--json", o.json_path, "Write the report as JSON (- for stdout)");
  boot->add_option("--timeline", o.timeline_path, "Write a Chrome/Perfetto trace-event timeline (- for stdout)");
  boot->add_option("--html", o.html_path, "Write the boot page: one self-contained HTML file (- for stdout)");
  boot->add_option("--image", o.image_path,
                   "Run the real LinkForge image (LinkForge.efi or firmware.fv) on the emulated processor");
  boot->add_option("--max-instructions", o.max_instructions, "Instruction bound of each emulated boot")
      ->type_name("N")
      ->check(toolcli::Positive());
  boot->add_option("--host-time-limit", o.host_time_limit, "Host CPU seconds each boot may take (default 60)")
      ->type_name("SECONDS")
      ->check(toolcli::InRange(0.001, 1e6));
  boot->add_option("--record-budget", o.record_budget_mib, "MiB of records each boot may keep (default 512)")
      ->type_name("MIB")
      ->check(toolcli::InRange(1, 65536));
  boot->add_option("--coverage", o.coverage_path,
                   "With --image: write the source lines the image ran as an lcov tracefile (its debug file beside it)");
  boot->add_option("--gdb", o.gdb_text,
                   "Serve GDB on [HOST:]PORT (loopback unless a host is given): the emulated processor waits for "
                   "the client before its first instruction")
      ->needs("--image");
  return boot;
}

int RunBootCommand(const BootCommandOptions& options) {
  int rc = Run(options);
  if (gdb_stub) gdb_stub->Finish(rc);
  return rc;
}

}  // namespace sim
