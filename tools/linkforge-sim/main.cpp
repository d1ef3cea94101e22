// linkforge-sim: boots LinkForge on a simulated board and reports what it did.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "emu/containment.h"
#include "emu/gdb_boards.h"
#include "emu/debug_file.h"
#include "emu/gdb_stub.h"
#include "emu/image_coverage.h"
#include "emu/linkforge_emulator.h"
#include "sim/board/board.h"
#include "sim/boot/boot.h"
#include "sim/board/faults.h"
#include "linkforge/peg/peg_data_record.h"
#include "sim/report/boot_page.h"
#include "sim/report/report.h"
#include "sim/report/timeline.h"
#include "sim/files/file_io.h"
#include "sim/files/text.h"
#include "tools/linkforge-sim/count.h"
#include "tools/linkforge-sim/matrix_command.h"
#include "tools/linkforge-sim/report_diff.h"
#include "tools/common/cli.h"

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

// A listing on standard output, which must arrive (a full disk, a closed pipe).
int Print(const std::string& text) {
  std::cout << text << std::flush;
  return std::cout ? 0 : Fail("standard output: cannot write");
}

// `linkforge-sim boards`: each shipped board by the name `boot` takes, with
// the first sentence of its opening comment.
int ListBoards() {
  const std::filesystem::path dir = std::filesystem::path(sim::DefaultBoardPath()).parent_path();
  const std::vector<std::string> paths = sim::ShippedBoardPaths(sim::ShippedSet::kBoardsAndFaults);
  if (paths.empty()) return Fail(dir.string() + ": no shipped boards there");
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& path : paths) {
    std::string name = std::filesystem::path(path).lexically_relative(dir).replace_extension().string();
    width = std::max(width, name.size());
    rows.push_back({name, sim::BoardPurpose(path)});
  }
  std::string text = "Shipped boards, in " + dir.string() + " (boot NAME boots one):\n";
  for (const auto& [name, purpose] : rows) {
    text += "  " + name + std::string(width + 2 - name.size(), ' ') + sim::EscapeControls(purpose) + "\n";
  }
  return Print(text);
}

int Main(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  int rc = Main(argc, argv);
  if (gdb_stub) gdb_stub->Finish(rc);
  return rc;
}

namespace {

int Main(int argc, char** argv) {
  CLI::App app{"Boots the LinkForge PEI module on a simulated board."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "linkforge-sim " LF_VERSION);
  CLI::App* boot = app.add_subcommand("boot", "Run the module's boot on a board file");
  std::string board_path = sim::DefaultBoardPath();
  std::vector<std::string> sets;
  std::string vars_path, trace_path, json_path, timeline_path, html_path, boots_text = "1";
  std::string image_path;
  uint64_t max_instructions = emu::kDefaultInstructionLimit;
  boot->add_option("board", board_path,
                   "Board file (TOML), or the name of a shipped board (x8-x8; `linkforge-sim boards` lists them)");
  boot->add_option("--set", sets, "Override a board key: KEY=VALUE (TOML key path and value)");
  std::vector<std::string> faults;
  boot->add_option("--fault", faults, "Inject a fault: NAME[=ARG] (`--fault help` lists them)");
  boot->add_option("--vars", vars_path, "Variable store file, read before and written after the boots");
  boot->add_option("--boots", boots_text, "Boot this many times in a row with the same store (1..1000)")
      ->type_name("N");
  boot->add_option("--trace", trace_path, "Write the access trace of the (last) boot (- for stdout)");
  boot->add_option("--json", json_path, "Write the report as JSON (- for stdout)");
  boot->add_option("--timeline", timeline_path, "Write a Chrome/Perfetto trace-event timeline (- for stdout)");
  boot->add_option("--html", html_path, "Write the boot page: one self-contained HTML file (- for stdout)");
  boot->add_option("--image", image_path,
                   "Run the real LinkForge image (LinkForge.efi or firmware.fv) on the emulated processor");
  boot->add_option("--max-instructions", max_instructions, "Instruction bound of each emulated boot")
      ->type_name("N")
      ->check(toolcli::Positive());
  double host_time_limit = (double)sim::Machine::kDefaultHostTimeLimitNs / 1e9;
  boot->add_option("--host-time-limit", host_time_limit, "Host CPU seconds each boot may take (default 60)")
      ->type_name("SECONDS")
      ->check(toolcli::InRange(0.001, 1e6));
  uint64_t record_budget_mib = sim::Machine::kDefaultRecordBudget >> 20;
  boot->add_option("--record-budget", record_budget_mib, "MiB of records each boot may keep (default 512)")
      ->type_name("MIB")
      ->check(toolcli::InRange(1, 65536));
  std::string coverage_path;
  boot->add_option("--coverage", coverage_path,
                   "With --image: write the source lines the image ran as an lcov tracefile (its debug file beside it)");
  std::string gdb_text;
  boot->add_option("--gdb", gdb_text,
                   "Serve GDB on [HOST:]PORT (loopback unless a host is given): the emulated processor waits for "
                   "the client before its first instruction")
      ->needs("--image");
  sim::MatrixOptions matrix_options;
  matrix_options.program = argv[0];
  CLI::App* matrix = app.add_subcommand("matrix", "Boot the cross product of axes over boards, in parallel");
  matrix->add_option("boards", matrix_options.boards, "Board files (default: the shipped boards)");
  matrix->add_option("--axis", matrix_options.axes, "KEY=V1,V2,... (A..B for a range); replaces that key's default axis");
  matrix->add_option("--set", matrix_options.sets, "Override a board key in every scenario: KEY=VALUE");
  matrix->add_option("--fault", matrix_options.faults, "Inject a fault in every scenario: NAME[=ARG]");
  matrix->add_option("--jobs", matrix_options.jobs, "Scenarios booting at once (default: every core)")->type_name("N");
  matrix->add_option("--timeout", matrix_options.timeout, "Seconds a scenario may take (default 60)")->type_name("SECONDS");
  matrix->add_option("--json", matrix_options.json_path, "Write one record per scenario as JSON (- for stdout)");
  matrix->add_option("--html", matrix_options.html_path,
                     "Write the matrix page: outcomes per axis value, phase times, failures by cause");
  matrix->add_option("--fail-on", matrix_options.fail_on,
                     "Outcomes that fail the matrix (exit 1) too: a list of halt, hang, refused, ...");
  matrix->add_option("--show", matrix_options.show, "Reproducing commands shown per failure cause (default 10)")
      ->type_name("N");
  matrix->add_option("--shard", matrix_options.shard,
                     "Run shard K/N only: the scenarios whose index is K modulo N (K from 0, as Slurm array tasks)")
      ->type_name("K/N");
  matrix->add_option("--coverage", matrix_options.coverage,
                     "Write the module's coverage of the run into this folder: line and branch (coverage build), "
                     "or the image's lines with --image");
  matrix->add_option("--image", matrix_options.image,
                     "Boot every scenario on the real LinkForge image (LinkForge.efi or firmware.fv), emulated");
  matrix->add_option("--max-scenarios", matrix_options.max_scenarios,
                     "Run up to N scenarios (default 100000, at most 1000000); more are refused before booting");
  matrix->add_flag("--check", matrix_options.check,
                   "Check the boards and every axis value as a run would, then stop: nothing boots");
  sim::MatrixMergeOptions merge_options;
  CLI::App* merge = matrix->add_subcommand("merge", "Merge the --json records of a matrix's shards into one summary");
  merge->add_option("shards", merge_options.inputs, "The shards' --json files, one per shard")->required();
  merge->add_option("--json", merge_options.json_path, "Write the records of the whole matrix as JSON (- for stdout)");
  merge->add_option("--html", merge_options.html_path,
                    "Write the matrix page: outcomes per axis value, phase times, failures by cause");
  merge->add_option("--fail-on", merge_options.fail_on, "Outcomes that fail the matrix (exit 1) too");
  merge->add_option("--show", merge_options.show, "Reproducing commands shown per failure cause (default 10)")
      ->type_name("N");
  CLI::App* diff = app.add_subcommand("diff", "What differs between two boot reports (--json); exit 0 equal, 1 not");
  std::string diff_a, diff_b;
  simtool::DiffOptions diff_options;
  diff->add_option("a", diff_a, "First report (boot --json)")->required();
  diff->add_option("b", diff_b, "Second report")->required();
  diff->add_option("--ignore", diff_options.ignore, "Leave out a report path and what is below it (phases, peg.link_wait)");
  diff->add_flag("-q,--brief", diff_options.brief, "Only say whether the reports differ");
  diff->add_flag("--source", diff_options.source,
                 "Compare the reports' source too (board, sets, faults, build, tool): left out by default");
  CLI::App* boards = app.add_subcommand("boards", "List the shipped boards, each with its purpose");
  CLI::App* faults_cmd = app.add_subcommand("faults", "List the faults --fault injects, each with its argument");
  if (auto rc = toolcli::Parse(app, "linkforge-sim", argc, argv)) return *rc;
  if (boards->parsed()) return ListBoards();
  const bool fault_help = std::find(faults.begin(), faults.end(), "help") != faults.end() ||
                          std::find(matrix_options.faults.begin(), matrix_options.faults.end(), "help") !=
                              matrix_options.faults.end();
  if (faults_cmd->parsed() || fault_help) return Print(sim::FaultList());
  // Shipped boards by name: `boot x8-x8`, `matrix x8-x8 no-card`.
  if (boot->parsed()) {
    board_path = sim::FindBoardFile(board_path);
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
  }
  for (auto& b : matrix_options.boards) b = sim::FindBoardFile(b);
  // The commands check what they are given; what still throws is said in
  // one line, never an abort.
  auto guarded = [](const char* tool, const std::function<int()>& run) {
    try {
      return run();
    } catch (const std::bad_alloc&) {
      std::cerr << tool << ": out of host memory\n";
      return 1;
    } catch (const std::exception& e) {
      std::cerr << tool << ": could not go on: " << sim::EscapeControls(e.what()) << "\n";
      return 2;
    }
  };
  if (merge->parsed()) return guarded("linkforge-sim matrix merge", [&] { return sim::RunMatrixMerge(merge_options); });
  if (matrix->parsed()) return guarded("linkforge-sim matrix", [&] { return sim::RunMatrix(matrix_options); });
  if (diff->parsed()) {
    return guarded("linkforge-sim", [&] { return simtool::RunDiff(diff_a, diff_b, diff_options, std::cout, std::cerr); });
  }

  std::string problem;
  auto boots = sim::ParseCount("--boots", boots_text, 1, kMaxBoots, &problem);
  if (!boots) return Fail(problem);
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
