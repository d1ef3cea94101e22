// The matrix runner: scenarios boot in long-lived worker processes, so a
// crash or a boot that never ends costs that scenario only and is reported
// as such; records stream to --json in scenario order and the summary is
// kept as running counts. And the merge of a matrix's shards.
#include "tools/linkforge-sim/matrix_command.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "emu/debug_file.h"
#include "emu/image_coverage.h"
#include "emu/linkforge_emulator.h"
#include "sim/board/board.h"
#include "sim/board/faults.h"
#include "tools/common/cli.h"
#include "tools/linkforge-sim/change_cache.h"
#include "tools/linkforge-sim/coverage.h"
#include "tools/linkforge-sim/matrix.h"
#include "tools/linkforge-sim/matrix_page.h"
#include "tools/linkforge-sim/matrix_records.h"
#include "tools/linkforge-sim/worker_pool.h"
#include "sim/files/file_io.h"
#include "sim/files/text.h"
#include "sim/report/report.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// The bounds of the counts the command line gives.
constexpr long kMaxJobs = 1024, kMaxTimeoutSeconds = 86400, kMaxShow = 1000000;

// One line whatever the paths and values in it hold.
int Refuse(const std::string& message) {
  std::cerr << "linkforge-sim matrix: " << EscapeControls(message) << "\n";
  return 2;
}

int RefuseMerge(const std::string& message) {
  std::cerr << "linkforge-sim matrix merge: " << EscapeControls(message) << "\n";
  return 2;
}

// Progress on standard error: a bar on a terminal, a line per tenth otherwise.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}
  void Update(size_t done) {
    auto now = Clock::now();
    double s = std::chrono::duration<double>(now - start_).count();
    if (tty_) {
      if (done != total_ && now - last_ < std::chrono::milliseconds(100)) return;
      last_ = now;
      constexpr size_t width = 40;
      size_t filled = total_ ? done * width / total_ : width;
      std::string bar(filled, '#');
      bar += std::string(width - filled, '.');
      std::fprintf(stderr, "\r[%s] %zu/%zu %.1f s", bar.c_str(), done, total_, s);
      if (done == total_) std::fprintf(stderr, "\n");
    } else {
      size_t tenth = total_ ? done * 10 / total_ : 10;
      if (tenth == last_tenth_ && done != total_) return;
      if (done == total_ && printed_total_) return;
      last_tenth_ = tenth;
      printed_total_ = done == total_;
      std::fprintf(stderr, "matrix: %zu/%zu scenarios, %.1f s\n", done, total_, s);
    }
  }

 private:
  size_t total_;
  bool tty_;
  Clock::time_point start_, last_{};
  size_t last_tenth_ = 0;
  bool printed_total_ = false;
};

// What a worker needs to make a scenario's whole record.
struct RecordContext {
  const MatrixInfo& info;
  const MatrixOptions& options;
  const emu::LinkForgeImage* image = nullptr;  // boot on the emulated image
};

// With --image --coverage each worker leaves the blocks it ran here, one
// file a process; the parent adds them up.
std::string ImageBlocksFolder(const std::string& dir) { return dir + "/image-blocks"; }

// The record as --json keeps it: the boot's record `r` with the scenario's
// board, sets and boots, the command that reproduces it and its source.
std::string RecordLine(const RecordContext& c, const Scenario& s, MatrixRecord r) {
  const std::string& path = c.info.boards[s.board];
  r.board = path;
  r.sets = s.sets;
  r.boots = s.boots;
  // The run's own --set options come first, as they were applied.
  Scenario shown = s;
  shown.sets.insert(shown.sets.begin(), c.options.sets.begin(), c.options.sets.end());
  r.command = ReproCommand(c.options.program, path, shown, c.options.faults, c.options.image);
  // What produced the record, as a boot report names it: the command's
  // board, sets and faults, the build, the boots (the last is this record's).
  r.source = BootSource{path, shown.sets, c.options.faults, c.options.image, s.boots, s.boots, "", false,
                        "linkforge-sim " LF_VERSION};
  return ToJson(r).dump();
}

// A worker process boots the scenarios it is sent, one at a time, each on
// a platform of its own, and answers each with its record on one line.
[[noreturn]] void WorkerLoop(int commands, int results, const std::vector<std::optional<Board>>& boards,
                             const RecordContext& context) {
  // The parent decides when to stop and ends its workers itself; a ^C to
  // the process group must not turn the scenarios they boot into crashes.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  StartWorkerCoverage(context.options.coverage.empty() || context.image ? "" : CoverageDataFolder(context.options.coverage));
  // On the emulated image: one processor for all the worker's boots.
  std::unique_ptr<emu::LinkForgeProcessor> processor;
  std::unique_ptr<emu::LinkForgeEmulator> emulator;
  EntryRunner entry;
  bool count_blocks = context.image && !context.options.coverage.empty();
  if (context.image) {
    processor = std::make_unique<emu::LinkForgeProcessor>(*context.image, emu::kDefaultInstructionLimit, count_blocks);
    entry = [&](Platform& p) {
      emulator.reset();  // lives on through the boot's callbacks
      emulator = std::make_unique<emu::LinkForgeEmulator>(*processor, p.machine, *p.pei);
      return emulator->RunEntry();
    };
  }
  // Every way out writes the worker's coverage first; one it cannot write
  // is its exit status 5, which the parent reports.
  auto end = [&](int status) {
    WriteWorkerCoverage();
    if (count_blocks) {
      emulator.reset();
      std::string file = ImageBlocksFolder(context.options.coverage) + "/" + std::to_string(getpid());
      if (sim::WriteWholeFile(file, emu::ImageBlocksText(processor->blocks()))) status = 5;
    }
    _exit(status);
  };
  std::string pending, line;
  ChangeCache changes;
  for (;;) {
    if (!WorkerPool::NextJob(commands, &pending, &line)) end(0);  // no more work
    // One boot group: the scenarios' indices, their boots ascending.
    std::istringstream job(line);
    std::vector<Scenario> scenarios;
    std::vector<int> boots;
    try {
      for (size_t index; job >> index;) {
        scenarios.push_back(ScenarioAt(context.info.device_ids, context.info.axes, index));
        boots.push_back(scenarios.back().boots);
      }
      const Scenario& first = scenarios.at(0);
      RunScenarioBoots(*boards[first.board], first.sets, boots, changes, [&](size_t i, MatrixRecord r) {
        // Each record as soon as its boots are done; no destructors, no
        // flushing of buffers inherited from the parent on the way out.
        if (!WorkerPool::Answer(results, RecordLine(context, scenarios[i], std::move(r)))) end(3);
      }, entry);
    } catch (...) {
      end(4);
    }
  }
}

// What decides a matrix's exit status and how many commands a cause lists:
// a run and a merge of its shards read them alike, so their verdicts agree.
struct Verdict {
  size_t show;
  std::vector<std::string> fail_on;
};
std::optional<Verdict> ParseVerdict(size_t show, const std::string& fail_on_text, std::string* problem) {
  Verdict v{show, {}};
  if (!fail_on_text.empty()) {
    auto f = ParseFailOn(fail_on_text, problem);
    if (!f) return std::nullopt;
    v.fail_on = *f;
  }
  return v;
}

// The first of `others` that is the file `path` names (links followed), if any.
std::optional<std::string> SameFileAmong(const std::string& path, const std::vector<std::string>& others) {
  PathIdentity id, other;
  if (IdentifyPath(path, &id)) return std::nullopt;  // not there yet: no input can be it
  for (const auto& o : others) {
    if (!IdentifyPath(o, &other) && other == id) return o;
  }
  return std::nullopt;
}

// The records file of a run or a merge, refused when it is one of the inputs (boards, shards).
std::optional<std::string> OpenRecords(OutputFile* out, const std::string& path, const std::vector<std::string>& inputs,
                                       const std::string& input_kind) {
  if (path.empty()) return std::nullopt;
  if (auto same = SameFileAmong(path, inputs)) return "--json " + path + " is the " + input_kind + " " + *same;
  return out->Open(path);
}

// The page's file, prepared before anything runs: never standard output,
// the --json file or an input. Returns the problem, or nothing.
std::optional<std::string> OpenPage(OutputFile* page, const std::string& path, const std::string& json_path,
                                    const std::vector<std::string>& inputs) {
  if (path.empty()) return std::nullopt;
  if (path == "-") return "--html writes a file; give its path";
  if (path == json_path || (!json_path.empty() && SameFileAmong(path, {json_path}))) {
    return "--json and --html name the same file";
  }
  if (auto same = SameFileAmong(path, inputs)) return "--html " + path + " is the input " + *same;
  return page->Open(path);
}

// Outputs made from the whole matrix once every record is in, for `matrix`
// and `matrix merge` alike: `info` is the matrix (its shard that of a
// single shard's run), `tally` the summary with its counts per axis value,
// phase and failure cause, `summary` its text. Returns the problem, or nothing.
std::optional<std::string> WriteMatrixOutputs(OutputFile* page, const MatrixInfo& info, const MatrixTally& tally,
                                              const std::string& summary) {
  if (!page->is_open()) return std::nullopt;
  page->Write(MatrixPageHtml(info, tally, summary));
  return page->Commit();
}

// The image's tracefile of a run, DIR/image.info: the blocks every worker
// ran, added up. Returns the problem, or nothing.
std::optional<std::string> WriteImageCoverage(const std::string& dir, const emu::LineTable& lines) {
  emu::ImageBlocks blocks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ImageBlocksFolder(dir), ec)) {
    std::string text;
    ReadOptions read;
    read.limit = 64u << 20;
    read.regular_only = true;
    read.what = "a worker's block counts";
    if (auto p = ReadWholeFile(entry.path().string(), read, &text)) return p;
    if (auto p = emu::AddImageBlocksText(text, &blocks)) return entry.path().string() + ": " + *p;
  }
  if (ec) return FileProblem(ImageBlocksFolder(dir), "cannot read the workers' block counts", ec.value());
  return WriteWholeFile(dir + "/image.info", lines.Tracefile(blocks, ""));
}

// The processors this process may run on: a run pinned with taskset or
// confined by a scheduler's cgroup (a Slurm task) gets as many workers as it
// has processors, not as many as the machine has.
long UsableProcessors() {
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    int got = sched_getaffinity(0, bytes, set);
    long count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    bool too_small = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return count;
    if (!too_small) break;
  }
  return (long)std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::pair<CLI::App*, CLI::App*> AddMatrixCommands(CLI::App& app, MatrixOptions* matrix, MatrixMergeOptions* merge) {
  CLI::App* run = app.add_subcommand("matrix", "Boot the cross product of axes over boards, in parallel");
  run->add_option("boards", matrix->boards, "Board files (default: the shipped boards)");
  run->add_option("--axis", matrix->axes, "KEY=V1,V2,... (A..B for a range); replaces that key's default axis");
  run->add_option("--set", matrix->sets, "Override a board key in every scenario: KEY=VALUE");
  run->add_option("--fault", matrix->faults, "Inject a fault in every scenario: NAME[=ARG]");
  run->add_option("--jobs", matrix->jobs, "Scenarios booting at once (default: every core)")
      ->type_name("N")
      ->check(toolcli::Count(1, kMaxJobs));
  run->add_option("--timeout", matrix->timeout, "Seconds a scenario may take (default 60)")
      ->type_name("SECONDS")
      ->check(toolcli::Count(1, kMaxTimeoutSeconds));
  run->add_option("--json", matrix->json_path, "Write one record per scenario as JSON (- for stdout)");
  run->add_option("--html", matrix->html_path,
                     "Write the matrix page: outcomes per axis value, phase times, failures by cause");
  run->add_option("--fail-on", matrix->fail_on,
                     "Outcomes that fail the matrix (exit 1) too: a list of halt, hang, refused, ...");
  run->add_option("--show", matrix->show, "Reproducing commands shown per failure cause (default 10)")
      ->type_name("N")
      ->check(toolcli::Count(0, kMaxShow));
  run->add_option("--shard", matrix->shard,
                     "Run shard K/N only: the scenarios whose index is K modulo N (K from 0, as Slurm array tasks)")
      ->type_name("K/N")
      ->check(CLI::Validator(
          [](std::string& text) {
            std::string problem;
            if (ParseShard(text, &problem)) return std::string();
            // "--shard TEXT: WHY" as "TEXT: WHY": CLI11 names the option.
            std::string why = problem.substr(std::string("--shard ").size() + text.size() + 2);
            return text.empty() ? why : text + ": " + why;
          },
          ""));
  run->add_option("--coverage", matrix->coverage,
                     "Write the module's coverage of the run into this folder: line and branch (coverage build), "
                     "or the image's lines with --image");
  run->add_option("--image", matrix->image,
                     "Boot every scenario on the real LinkForge image (LinkForge.efi or firmware.fv), emulated");
  run->add_option("--max-scenarios", matrix->max_scenarios,
                     "Run up to N scenarios (default 100000, at most 1000000); more are refused before booting")
      ->type_name("N")
      ->check(toolcli::Count(1, (long)kMaxScenarios));
  run->add_flag("--check", matrix->check,
                   "Check the boards and every axis value as a run would, then stop: nothing boots");
  CLI::App* join = run->add_subcommand("merge", "Merge the --json records of a matrix's shards into one summary");
  join->add_option("shards", merge->inputs, "The shards' --json files, one per shard")->required();
  join->add_option("--json", merge->json_path, "Write the records of the whole matrix as JSON (- for stdout)");
  join->add_option("--html", merge->html_path,
                    "Write the matrix page: outcomes per axis value, phase times, failures by cause");
  join->add_option("--fail-on", merge->fail_on, "Outcomes that fail the matrix (exit 1) too");
  join->add_option("--show", merge->show, "Reproducing commands shown per failure cause (default 10)")
      ->type_name("N")
      ->check(toolcli::Count(0, kMaxShow));
  return {run, join};
}

int RunMatrix(const MatrixOptions& options) {
  std::string problem;
  long jobs = options.jobs != 0 ? options.jobs : UsableProcessors();
  auto verdict = ParseVerdict(options.show, options.fail_on, &problem);
  if (!verdict) return Refuse(problem);
  std::optional<Shard> shard;
  if (options.shard) {
    shard = ParseShard(*options.shard, &problem);
    if (!shard) return Refuse(problem);
  }
  if (!options.coverage.empty() && options.image.empty() && !CoverageBuild()) {
    return Refuse("--coverage needs the coverage build (cmake --preset coverage, scripts/coverage): "
                  "this linkforge-sim has no gcov counters");
  }
  // The image and, for its coverage, the line table of its debug file, read
  // before anything boots.
  std::optional<emu::LinkForgeImage> image;
  std::optional<emu::LineTable> image_lines;
  if (!options.image.empty()) {
    std::string error;
    image = emu::LoadLinkForge(options.image, &error);
    if (!image) return Refuse(error);
    if (!options.coverage.empty()) {
      std::string debug = emu::DebugFileBeside(options.image, "LinkForge");
      image_lines = emu::LineTable::Load(debug, image->pe, emu::SourceRoots(debug), &error);
      if (!image_lines) return Refuse(error);
    }
  }
  size_t max_scenarios = options.max_scenarios != 0 ? options.max_scenarios : kDefaultMaxScenarios;

  // The boards' paths and the changes go into every record, which is JSON:
  // text that is not UTF-8 is refused here, as `boot` refuses such a change.
  for (const auto& [what, texts] : {std::pair{"board", &options.boards}, {"--set", &options.sets},
                                    {"--fault", &options.faults}, {"--axis", &options.axes}}) {
    for (const auto& text : *texts) {
      if (auto p = NotUtf8Problem(what, text)) return Refuse(*p);
    }
  }

  std::vector<Axis> given;
  for (const auto& text : options.axes) {
    auto axis = ParseAxis(text, &problem);
    if (!axis) return Refuse(problem);
    given.push_back(*axis);
  }
  MatrixInfo info;
  info.boards = options.boards.empty() ? ShippedBoardPaths(ShippedSet::kBoards) : options.boards;
  info.sets = options.sets;
  info.faults = options.faults;
  info.image = options.image;
  if (shard) info.shard = *shard;
  if (info.boards.empty()) return Refuse("no boards");

  // Boards are read once here; one that cannot be loaded (or takes no
  // --set or --fault of the run) is the run's error, as `boot` gives it.
  std::vector<std::optional<Board>> boards;
  for (const auto& p : info.boards) {
    try {
      Board b = Board::Load(p);
      // A key no board file has is the run's error, not each scenario's.
      try {
        for (const auto& s : options.sets) b.Set(s);
        for (const auto& f : options.faults) AddFault(b, f);
      } catch (const BoardError& e) {
        if (e.unknown_key) return Refuse(e.what());
        throw;
      }
      info.device_ids.push_back(HostBridgeDeviceId(b));
      boards.emplace_back(std::move(b));
    } catch (const BoardError& e) {
      return Refuse(e.what());
    }
  }
  const Board& probe = *boards[0];
  info.axes = MergeAxes(DefaultAxes(probe), given);
  info.scenarios = ScenarioCount(info.boards.size(), info.axes);
  if (auto p = UnknownAxisKey(probe, info.axes)) return Refuse(*p);
  // With the records on standard output the summary goes to standard error.
  std::ostream& out = options.json_path == "-" ? std::cerr : std::cout;
  // Too many: the count, what it is made of, and the refusal.
  if (info.scenarios > max_scenarios) {
    out << MatrixHeader(info) << "\n" << std::flush;
    return Refuse(std::to_string(info.scenarios) + " scenarios: more than " + std::to_string(max_scenarios) +
                  (max_scenarios < kMaxScenarios ? " (--max-scenarios N raises the limit up to " +
                                                       std::to_string(kMaxScenarios) + ")"
                                                 : std::string(" (the most a matrix takes)")));
  }
  // The run's scenarios: all of them, or the shard's.
  size_t total = ShardSize(info.axes, info.scenarios, info.shard);

  // From here on SIGINT and SIGTERM stop the matrix: its workers end, the
  // records and the summary of the scenarios done are written, exit 130.
  WorkerPool::CatchStopSignals();

  OutputFile json_out;
  if (auto p = OpenRecords(&json_out, options.json_path, info.boards, "board")) return Refuse(*p);
  OutputFile page;
  if (auto p = OpenPage(&page, options.html_path, options.json_path, info.boards)) return Refuse(*p);
  if (!options.coverage.empty()) {
    if (auto p = PrepareCoverageFolder(options.coverage)) return Refuse(*p);
    if (image_lines) {
      std::error_code ec;
      std::filesystem::remove_all(ImageBlocksFolder(options.coverage), ec);
      if (!std::filesystem::create_directory(ImageBlocksFolder(options.coverage), ec)) {
        return Refuse(FileProblem(ImageBlocksFolder(options.coverage), "cannot make the folder", ec.value()));
      }
    }
  }
  auto progress_tty = [] { return isatty(STDERR_FILENO) == 1; };

  // The count first; then every value of every axis on every board, which
  // for a long axis takes a while, and nothing boots that the rules refuse.
  out << MatrixHeader(info) << "\n" << std::flush;
  {
    std::vector<const Board*> loaded;
    for (const auto& b : boards) loaded.push_back(&*b);
    if (auto p = RefusedAxisValues(loaded, info.boards, info.device_ids, info.axes)) return Refuse(*p);
  }
  if (options.check) {
    out << "matrix: check: every board and axis value accepted, " << total << " scenario" << (total == 1 ? "" : "s")
        << " to boot; nothing booted\n" << std::flush;
    return 0;
  }
  if (shard) out << "matrix: shard " << ShardName(*shard) << ": " << total << " of these scenarios\n";
  out << std::flush;

  MatrixTally tally(verdict->show);
  tally.Bin(info.axes);
  RecordStream stream(&json_out, shard ? &info : nullptr, &tally);
  RecordContext context{info, options, image ? &*image : nullptr};
  size_t next_index = 0, next_position = 0;
  Progress progress(total);
  auto wall_start = Clock::now();
  auto complete = [&](size_t position, std::string line) {
    stream.Complete(position, std::move(line));
    progress.Update(stream.done());
  };
  auto lost = [&](const PoolItem& item, MatrixRecord r) {
    complete(item.position, RecordLine(context, ScenarioAt(info.device_ids, info.axes, item.index), std::move(r)));
  };

  // Workers are started once (and again only after one is lost), so the
  // cost of a process is not paid per scenario.
  WorkerPool pool((size_t)jobs, std::chrono::seconds(options.timeout),
                  [&](int commands, int results) { WorkerLoop(commands, results, boards, context); });
  WorkerPool::Handlers handlers;
  // The next boot group of the run (its scenarios in a row, boots rising).
  // Empty: no more.
  handlers.take = [&] {
    WorkerPool::Job job;
    Scenario last;
    while (next_index < info.scenarios) {
      size_t index = next_index;
      if (!InShard(info.axes, index, info.shard)) {
        ++next_index;
        continue;
      }
      Scenario s = ScenarioAt(info.device_ids, info.axes, index);
      if (!job.empty() && (BootGroup(info.axes, index) != BootGroup(info.axes, job.back().index) ||
                           s.boots <= last.boots)) {
        break;
      }
      ++next_index;
      job.push_back(PoolItem{next_position++, index});
      last = std::move(s);
    }
    return job;
  };
  handlers.answer = [&](const PoolItem& item, std::string line) {
    if (line.empty() || line.front() != '{' || line.back() != '}' || !nlohmann::json::accept(line)) {
      lost(item, LostRecord(MatrixOutcome::kCrashed, "the process sent no record", 0));
    } else {
      complete(item.position, std::move(line));
    }
  };
  handlers.lost = [&](const PoolItem& item, const LostItem& l) {
    lost(item, LostRecord(l.timed_out ? MatrixOutcome::kTimedOut : MatrixOutcome::kCrashed, l.error, l.host_us));
  };
  if (auto p = pool.Run(handlers)) return Refuse(*p);
  // Workers that ended without writing their coverage (lost, or a write failed).
  size_t workers_uncounted = pool.unclean_ends();
  double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();

  // Stopped: only the scenarios done count, in their order.
  int stopped_by = WorkerPool::StopSignal();
  const char* stop_name = stopped_by == SIGINT ? "SIGINT" : "SIGTERM";
  if (stopped_by != 0) {
    stream.Drain();
    if (progress_tty()) std::fprintf(stderr, "\n");
    out << "matrix: stopped by " << stop_name << " after " << tally.size() << " of " << total << " scenarios\n";
  }
  std::string summary = tally.Summary(wall_s, (unsigned)jobs);
  out << summary << std::flush;
  stream.End({{"jobs", jobs}, {"wall_s", wall_s}, {"stopped", stopped_by ? nlohmann::json(stop_name) : nlohmann::json()}});
  if (json_out.is_open()) {
    if (auto p = json_out.Commit()) return Refuse(*p);
  }
  if (stopped_by != 0) return 130;
  if (auto p = WriteMatrixOutputs(&page, info, tally, summary)) return Refuse(*p);
  // Every worker has ended, its counters written.
  if (!options.coverage.empty() && workers_uncounted != 0) {
    std::cerr << "linkforge-sim matrix: warning: " << workers_uncounted
              << " worker(s) ended without writing their coverage (lost, or a write failed): "
                 "the coverage lacks the scenarios they booted\n";
  }
  if (image_lines) {
    if (auto p = WriteImageCoverage(options.coverage, *image_lines)) return Refuse(*p);
  } else if (!options.coverage.empty()) {
    if (auto p = WriteCoverageReport(options.coverage)) return Refuse(*p);
  }
  return tally.ExitStatus(verdict->fail_on);
}

namespace {

// A line of a shard file: a record, or the matrix's description (boards and
// axes of at most a million scenarios). Longer is no shard's (or an endless
// input, /dev/zero).
constexpr size_t kMaxShardLine = size_t{64} << 20;

// One shard's --json file, read a record at a time.
class ShardReader {
 public:
  // Reads the matrix it belongs to. Returns the problem, or nothing.
  std::optional<std::string> Open(const std::string& path) {
    path_ = path;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return path + ": a directory, not the records of a shard";
    in_.open(path);
    if (!in_) return FileProblem(path, "cannot read the shard records", errno);
    std::string line;
    std::string records = kShardRecords;
    bool read = ReadLine(&line);
    if (!problem_.empty()) return problem_;
    if (!read || line.rfind(kShardStart, 0) != 0 || line.size() < records.size() ||
        line.compare(line.size() - records.size(), records.size(), records) != 0) {
      return path_ + ": not the records of a shard (linkforge-sim matrix --shard K/N --json FILE)";
    }
    nlohmann::json head = nlohmann::json::parse(line.substr(0, line.size() - records.size()) + "}", nullptr, false);
    std::string problem;
    auto info = head.is_object() ? ParseMatrixInfo(head["matrix"], &problem) : std::nullopt;
    if (!info) return path_ + ": " + (problem.empty() ? "line 1 is not JSON" : problem);
    info_ = *info;
    return std::nullopt;
  }

  const MatrixInfo& info() const { return info_; }
  const std::string& path() const { return path_; }

  // The next record's line in *line and its JSON in *record; false after
  // the last, with the run's trailer read (or *problem set).
  bool Next(std::string* line, nlohmann::json* record, std::string* problem) {
    if (!ReadLine(line)) {
      *problem = !problem_.empty() ? problem_
                                   : path_ + ": ends after " + std::to_string(records_) + " records, before the end of the list";
      return false;
    }
    if (line->rfind(kShardEnd, 0) == 0) {
      nlohmann::json end = nlohmann::json::parse("{" + line->substr(2), nullptr, false);
      std::string rest;
      if (!end.is_object() || !end["run"].is_object() || ReadLine(&rest) || !problem_.empty()) {
        *problem = path_ + ": line " + std::to_string(line_) + ": not the end of a shard's records";
      } else {
        run_ = end["run"];
      }
      return false;
    }
    if (!line->empty() && line->back() == ',') line->pop_back();
    *record = nlohmann::json::parse(*line, nullptr, false);
    if (!record->is_object()) {
      *problem = path_ + ": line " + std::to_string(line_) + ": not a record";
      return false;
    }
    ++records_;
    return true;
  }

  size_t records() const { return records_; }
  const nlohmann::json& run() const { return run_; }

 private:
  // The next line, without its newline; false at the end or past
  // kMaxShardLine (problem_ says so).
  bool ReadLine(std::string* line) {
    line->clear();
    char buf[1 << 16];
    for (;;) {
      in_.getline(buf, sizeof buf);
      size_t n = (size_t)in_.gcount();
      if (in_.good()) {  // the newline was read (and counted)
        line->append(buf, n - 1);
        break;
      }
      line->append(buf, n);
      if (in_.eof()) {
        if (line->empty()) return false;
        break;  // a last line without a newline
      }
      if (n == 0) return false;  // a read error
      if (line->size() > kMaxShardLine) {  // the buffer filled: a long line goes on
        problem_ = path_ + ": line " + std::to_string(line_ + 1) + " is longer than any shard's (" +
                   std::to_string(kMaxShardLine >> 20) + " MiB)";
        return false;
      }
      in_.clear();
    }
    ++line_;
    return true;
  }

  std::string path_;
  std::string problem_;
  std::ifstream in_;
  MatrixInfo info_;
  size_t line_ = 0, records_ = 0;
  nlohmann::json run_;
};

}  // namespace

int RunMatrixMerge(const MatrixMergeOptions& options) {
  std::string problem;
  auto verdict = ParseVerdict(options.show, options.fail_on, &problem);
  if (!verdict) return RefuseMerge(problem);
  if (options.inputs.empty()) return RefuseMerge("no shard records given");

  // Every shard of one matrix, each once.
  std::vector<std::unique_ptr<ShardReader>> readers;
  for (const auto& path : options.inputs) {
    auto r = std::make_unique<ShardReader>();
    if (auto p = r->Open(path)) return RefuseMerge(*p);
    readers.push_back(std::move(r));
  }
  const MatrixInfo& first = readers[0]->info();
  size_t n = first.shard.count;
  std::map<size_t, ShardReader*> given;  // by index: the count may be far more than the files given
  for (const auto& r : readers) {
    const MatrixInfo& info = r->info();
    if (auto what = MatrixDifference(info, first)) {
      return RefuseMerge(r->path() + " and " + readers[0]->path() + " are shards of different matrices: their " +
                         *what + " differ");
    }
    if (info.shard.count != n) {
      return RefuseMerge(r->path() + " is shard " + ShardName(info.shard) + ", " + readers[0]->path() + " shard " +
                         ShardName(first.shard) + ": one matrix is cut one way");
    }
    auto [slot, fresh] = given.emplace(info.shard.index, r.get());
    if (!fresh) {
      return RefuseMerge(slot->second->path() + " and " + r->path() + " are both shard " + ShardName(info.shard));
    }
  }
  if (given.size() != n) {
    // The first few that are missing, then how many more.
    constexpr size_t kListed = 10;
    std::string missing;
    size_t listed = 0;
    for (size_t k = 0; k < n && listed < kListed; ++k) {
      if (given.count(k) == 0) missing += (listed++ ? ", " : "") + ShardName({k, n});
    }
    size_t absent = n - given.size();
    if (absent > listed) missing += " and " + std::to_string(absent - listed) + " more";
    return RefuseMerge("missing shard" + std::string(absent > 1 ? "s " : " ") + missing);
  }
  std::vector<ShardReader*> by_index;
  for (const auto& [k, r] : given) by_index.push_back(r);

  OutputFile json_out;
  if (auto p = OpenRecords(&json_out, options.json_path, options.inputs, "input")) return RefuseMerge(*p);
  OutputFile page;
  if (auto p = OpenPage(&page, options.html_path, options.json_path, options.inputs)) return RefuseMerge(*p);

  // Scenario i is the next record of the shard of its boot group: the
  // shards are read side by side, so a record is held only while it is
  // written.
  MatrixTally tally(verdict->show);
  tally.Bin(first.axes);
  MatrixInfo whole = first;
  whole.shard = {};
  RecordStream stream(&json_out, nullptr, &tally);
  std::string line;
  nlohmann::json record;
  for (size_t i = 0; i < first.scenarios; ++i) {
    ShardReader& r = *by_index[BootGroup(first.axes, i) % n];
    if (!r.Next(&line, &record, &problem)) {
      if (problem.empty()) {
        problem = r.path() + ": shard " + ShardName(r.info().shard) + " has " + std::to_string(r.records()) +
                  " of its " + std::to_string(ShardSize(first.axes, first.scenarios, r.info().shard)) + " records";
        if (r.run()["stopped"].is_string()) problem += " (stopped by " + r.run()["stopped"].get<std::string>() + ")";
      }
      return RefuseMerge(problem);
    }
    Scenario s = ScenarioAt(first.device_ids, first.axes, i);
    if (record["board"] != first.boards[s.board] || record["sets"] != s.sets || record["boots"] != s.boots) {
      return RefuseMerge(r.path() + ": record " + std::to_string(r.records() - 1) + " is not scenario " +
                         std::to_string(i) + " of the matrix");
    }
    // Read as the tally counts it: an exit a boot can have, an outcome of
    // the matrix's, every key of its type.
    auto typed = FromJson(record, &problem);
    if (!typed) {
      return RefuseMerge(r.path() + ": record " + std::to_string(r.records() - 1) + " is not a matrix record (" +
                         problem + ")");
    }
    stream.Complete(i, line, &*typed);
  }
  double wall_s = 0;
  unsigned jobs = 0;
  for (ShardReader* r : by_index) {
    if (r->Next(&line, &record, &problem)) {
      return RefuseMerge(r->path() + ": more records than shard " + ShardName(r->info().shard) + " has");
    }
    if (!problem.empty()) return RefuseMerge(problem);
    if (r->run()["stopped"].is_string()) {
      return RefuseMerge(r->path() + ": shard " + ShardName(r->info().shard) + " was stopped by " +
                         r->run()["stopped"].get<std::string>());
    }
    if (r->run()["wall_s"].is_number()) wall_s += r->run()["wall_s"].get<double>();
    if (r->run()["jobs"].is_number_unsigned()) jobs = std::max(jobs, r->run()["jobs"].get<unsigned>());
  }
  stream.End({});
  if (json_out.is_open()) {
    if (auto p = json_out.Commit()) return RefuseMerge(*p);
  }

  // The text the unsharded run prints; its host time adds up the shards'
  // wall times, as if they had run one after another.
  std::ostream& out = options.json_path == "-" ? std::cerr : std::cout;
  std::string summary = tally.Summary(wall_s, jobs);
  out << MatrixHeader(whole) << "\n" << summary << std::flush;
  if (auto p = WriteMatrixOutputs(&page, whole, tally, summary)) return RefuseMerge(*p);
  return tally.ExitStatus(verdict->fail_on);
}

}  // namespace sim
