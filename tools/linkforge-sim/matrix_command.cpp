// The matrix runner: each scenario boots in its own process, so a crash or a
// boot that never ends costs that scenario only and is reported as such.
#include "tools/linkforge-sim/matrix_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "sim/board/faults.h"
#include "tools/linkforge-sim/count.h"
#include "tools/linkforge-sim/matrix.h"
#include "tools/linkforge-sim/matrix_page.h"
#include "sim/files/file_io.h"
#include "sim/hw/model_ids.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// The signal that asked the matrix to stop (SIGINT, SIGTERM), or 0.
volatile sig_atomic_t g_stop_signal = 0;
void OnStopSignal(int sig) { g_stop_signal = sig; }

constexpr size_t kMaxScenarios = 1000000;

int Refuse(const std::string& message) {
  std::cerr << "linkforge-sim matrix: " << message << "\n";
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

bool WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// A worker process boots the scenarios it is sent, one at a time, each on
// a platform of its own, and answers each with its record on one line.
[[noreturn]] void WorkerLoop(int commands, int results, const std::vector<std::optional<Board>>& boards,
                             const std::vector<Scenario>& scenarios) {
  // The parent decides when to stop and ends its workers itself; a ^C to
  // the process group must not turn the scenarios they boot into crashes.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  std::string pending;
  char buf[256];
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      ssize_t n = read(commands, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(0);  // no more work
      pending.append(buf, (size_t)n);
    }
    size_t index = std::stoul(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    const Scenario& s = scenarios[index];
    std::string line;
    try {
      line = RunScenario(*boards[s.board], s).dump() + "\n";
    } catch (...) {
      _exit(4);
    }
    // No destructors, no flushing of buffers inherited from the parent.
    if (!WriteAll(results, line)) _exit(3);
  }
}

struct Worker {
  pid_t pid = -1;
  int commands = -1, results = -1;
  std::optional<size_t> busy;  // the scenario it is booting
  Clock::time_point start;
  std::string data;
  bool killed = false;
};

// The record of the scenario a worker was booting when it ended.
nlohmann::json Lost(Worker& w, double timeout_s) {
  int status = 0;
  while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  double host_us = std::chrono::duration<double, std::micro>(Clock::now() - w.start).count();
  if (w.killed) return LostScenario("timed out", "no outcome after " + std::to_string((long)timeout_s) + " s", host_us);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return LostScenario("crashed", "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")", host_us);
  }
  return LostScenario("crashed", "the process ended with status " +
                                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " without a record",
                      host_us);
}

}  // namespace

int RunMatrix(const MatrixOptions& options) {
  std::string problem;
  long jobs = (long)std::max(1u, std::thread::hardware_concurrency());
  if (!options.jobs.empty()) {
    auto j = ParseCount("--jobs", options.jobs, 1, 1024, &problem);
    if (!j) return Refuse(problem);
    jobs = *j;
  }
  auto timeout = ParseCount("--timeout", options.timeout, 1, 86400, &problem);
  if (!timeout) return Refuse(problem);
  auto show = ParseCount("--show", options.show, 0, 1000000, &problem);
  if (!show) return Refuse(problem);
  std::vector<std::string> fail_on;
  if (!options.fail_on.empty()) {
    auto f = ParseFailOn(options.fail_on, &problem);
    if (!f) return Refuse(problem);
    fail_on = *f;
  }

  std::vector<Axis> given;
  for (const auto& text : options.axes) {
    auto axis = ParseAxis(text, &problem);
    if (!axis) return Refuse(problem);
    given.push_back(*axis);
  }
  std::vector<std::string> paths = options.boards.empty() ? ShippedBoardPaths(ShippedSet::kBoards) : options.boards;
  if (paths.empty()) return Refuse("no boards");

  // Boards are read once here; a board that cannot be loaded refuses each
  // of its scenarios, as `linkforge-sim boot` would.
  std::vector<std::optional<Board>> boards;
  std::vector<std::string> load_errors;
  std::vector<uint16_t> device_ids;
  for (const auto& p : paths) {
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
      device_ids.push_back((uint16_t)b.Int("cpu", "device_id", kDefaultHostBridgeDeviceId));
      boards.emplace_back(std::move(b));
      load_errors.emplace_back();
    } catch (const BoardError& e) {
      device_ids.push_back(kDefaultHostBridgeDeviceId);
      boards.emplace_back();
      load_errors.emplace_back(e.what());
    }
  }
  const Board* probe = nullptr;
  for (const auto& b : boards) {
    if (b && !probe) probe = &*b;
  }
  Board empty = Board::Parse("", "<probe>");
  std::vector<Axis> axes = MergeAxes(DefaultAxes(probe ? *probe : empty), given);
  size_t count = ScenarioCount(paths.size(), axes);
  if (count > kMaxScenarios) {
    return Refuse(std::to_string(count) + " scenarios: more than " + std::to_string(kMaxScenarios));
  }
  if (probe) {
    if (auto p = UnknownAxisKey(*probe, axes)) return Refuse(*p);
  }
  std::vector<Scenario> scenarios = ExpandScenarios(device_ids, axes);

  // From here on SIGINT and SIGTERM stop the matrix: its workers end, the
  // records and the summary of the scenarios done are written, exit 130.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  OutputFile json_out;
  if (!options.json_path.empty()) {
    for (const auto& p : paths) {
      PathIdentity a, b;
      if (!IdentifyPath(p, &a) && !IdentifyPath(options.json_path, &b) && a == b) {
        return Refuse("--json " + options.json_path + " is the board " + p);
      }
    }
    if (auto p = json_out.Open(options.json_path)) return Refuse(*p);
  }
  OutputFile html_out;
  if (!options.html_path.empty()) {
    if (options.html_path == "-") return Refuse("--html writes a file; give its path");
    PathIdentity html_id, other;
    bool known = !IdentifyPath(options.html_path, &html_id);
    if (options.html_path == options.json_path ||
        (known && !options.json_path.empty() && !IdentifyPath(options.json_path, &other) && other == html_id)) {
      return Refuse("--json and --html name the same file");
    }
    for (const auto& p : paths) {
      if (known && !IdentifyPath(p, &other) && other == html_id) {
        return Refuse("--html " + options.html_path + " is the board " + p);
      }
    }
    if (auto p = html_out.Open(options.html_path)) return Refuse(*p);
  }
  auto progress_tty = [] { return isatty(STDERR_FILENO) == 1; };

  std::string header = "matrix: " + std::to_string(scenarios.size()) + " scenarios = " + std::to_string(paths.size()) +
                       " board" + (paths.size() == 1 ? "" : "s");
  for (const auto& a : axes) header += " x " + a.key + " (" + std::to_string(a.values.size()) + ")";
  // With the records on standard output the summary goes to standard error.
  std::ostream& out = options.json_path == "-" ? std::cerr : std::cout;
  out << header << "\n" << std::flush;

  std::vector<nlohmann::json> records(scenarios.size());
  size_t next = 0, done = 0;
  Progress progress(scenarios.size());
  auto wall_start = Clock::now();
  auto complete = [&](size_t index, nlohmann::json r) {
    const Scenario& s = scenarios[index];
    nlohmann::json rec = {{"board", paths[s.board]}, {"sets", s.sets}, {"boots", s.boots}};
    for (auto& [k, v] : r.items()) rec[k] = v;
    // The run's own --set options come first, as they were applied.
    Scenario shown = s;
    shown.sets.insert(shown.sets.begin(), options.sets.begin(), options.sets.end());
    rec["command"] = ReproCommand(options.program, paths[s.board], shown, options.faults);
    records[index] = std::move(rec);
    progress.Update(++done);
  };

  // Workers are started once (and again only after one is lost), so the
  // cost of a process is not paid per scenario.
  signal(SIGPIPE, SIG_IGN);
  std::vector<Worker> workers((size_t)jobs);
  auto start_worker = [&](Worker& w) -> std::optional<std::string> {
    int cmd[2], res[2];
    if (pipe(cmd) != 0) return std::string("cannot create a pipe: ") + std::strerror(errno);
    if (pipe(res) != 0) {
      close(cmd[0]);
      close(cmd[1]);
      return std::string("cannot create a pipe: ") + std::strerror(errno);
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return std::string("cannot start a process: ") + std::strerror(errno);
    if (pid == 0) {
      close(cmd[1]);
      close(res[0]);
      // The other workers' pipes stay with the parent.
      for (const auto& other : workers) {
        if (other.commands >= 0) close(other.commands);
        if (other.results >= 0) close(other.results);
      }
      WorkerLoop(cmd[0], res[1], boards, scenarios);
    }
    close(cmd[0]);
    close(res[1]);
    w = Worker{};
    w.pid = pid;
    w.commands = cmd[1];
    w.results = res[0];
    return std::nullopt;
  };
  auto stop_worker = [](Worker& w) {
    if (w.commands >= 0) close(w.commands);
    if (w.results >= 0) close(w.results);
    w.commands = w.results = -1;
  };

  size_t live = 0;
  for (;;) {
    if (g_stop_signal != 0) {
      // The scenarios being booted are dropped, not counted as crashed.
      for (auto& w : workers) {
        if (w.pid < 0) continue;
        kill(w.pid, SIGKILL);
        stop_worker(w);
        int status;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        w = Worker{};
      }
      break;
    }
    // Hand out work; scenarios of a board that did not load need no process.
    for (auto& w : workers) {
      while (next < scenarios.size() && !boards[scenarios[next].board]) {
        size_t index = next++;
        complete(index, {{"exit", 2}, {"outcome", "refused"}, {"status", nullptr}, {"halt", nullptr},
                         {"hang", nullptr}, {"virtual_us", nullptr}, {"host_us", 0.0},
                         {"phases", nlohmann::json::array()}, {"error", load_errors[scenarios[index].board]}});
      }
      if (w.busy || next >= scenarios.size()) continue;
      if (w.pid < 0) {
        if (auto p = start_worker(w)) return Refuse(*p);
        ++live;
      }
      w.busy = next++;
      w.start = Clock::now();
      if (!WriteAll(w.commands, std::to_string(*w.busy) + "\n")) {
        kill(w.pid, SIGKILL);  // reported as lost when its pipe closes
      }
    }
    if (next >= scenarios.size()) {
      // Idle workers are told there is no more work.
      for (auto& w : workers) {
        if (w.pid >= 0 && !w.busy && w.commands >= 0) {
          close(w.commands);
          w.commands = -1;
        }
      }
    }
    if (live == 0) break;

    std::vector<pollfd> pfds;
    std::vector<Worker*> polled;
    for (auto& w : workers) {
      if (w.pid < 0) continue;
      pfds.push_back({w.results, POLLIN, 0});
      polled.push_back(&w);
    }
    int ready = poll(pfds.data(), pfds.size(), 100);
    if (ready < 0 && errno != EINTR) return Refuse(std::string("poll: ") + std::strerror(errno));
    if (g_stop_signal != 0) continue;
    auto now = Clock::now();
    for (size_t i = 0; i < polled.size(); ++i) {
      Worker& w = *polled[i];
      bool ended = false;
      if (ready > 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(w.results, buf, sizeof buf);
        if (n > 0) w.data.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR) ended = true;
      }
      size_t nl;
      while (w.busy && (nl = w.data.find('\n')) != std::string::npos) {
        nlohmann::json rec = nlohmann::json::parse(w.data.substr(0, nl), nullptr, false);
        w.data.erase(0, nl + 1);
        size_t index = *w.busy;
        w.busy.reset();
        if (!rec.is_object() || !rec.contains("exit")) {
          rec = LostScenario("crashed", "the process sent no record", 0);
        }
        complete(index, std::move(rec));
      }
      if (w.busy && !w.killed && now - w.start > std::chrono::seconds(*timeout)) {
        kill(w.pid, SIGKILL);
        w.killed = true;
      }
      if (!ended) continue;
      stop_worker(w);
      if (w.busy) {
        size_t index = *w.busy;
        complete(index, Lost(w, (double)*timeout));
      } else {
        int status;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      w = Worker{};
      --live;
    }
  }
  double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();

  // Stopped: only the scenarios done count, in their order.
  int stopped_by = g_stop_signal;
  if (stopped_by != 0) {
    std::vector<nlohmann::json> done_records;
    for (auto& r : records) {
      if (!r.is_null()) done_records.push_back(std::move(r));
    }
    records = std::move(done_records);
    if (progress_tty()) std::fprintf(stderr, "\n");
    out << "matrix: stopped by " << (stopped_by == SIGINT ? "SIGINT" : "SIGTERM") << " after " << records.size()
        << " of " << scenarios.size() << " scenarios\n";
  }
  std::string summary = MatrixSummary(records, wall_s, (unsigned)jobs, (size_t)*show);
  out << summary << std::flush;
  if (html_out.is_open()) {
    MatrixPage page((size_t)*show);
    for (const auto& r : records) page.Add(r);
    html_out.Write(page.Render("linkforge-sim " + header, summary));
    if (auto p = html_out.Commit()) return Refuse(*p);
  }
  if (json_out.is_open()) {
    std::string text = "[\n";
    for (size_t i = 0; i < records.size(); ++i) text += (i ? ",\n" : "") + records[i].dump();
    json_out.Write(text + (records.empty() ? "]\n" : "\n]\n"));
    if (auto p = json_out.Commit()) return Refuse(*p);
  }
  if (stopped_by != 0) return 130;
  return MatrixExitStatus(records, fail_on);
}

}  // namespace sim
