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

#include "sim/board/matrix.h"
#include "sim/files/file_io.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxScenarios = 1000000;

int Refuse(const std::string& message) {
  std::cerr << "linkforge-sim matrix: " << message << "\n";
  return 2;
}

std::optional<long> Count(const std::string& option, const std::string& text, long min, long max,
                          std::string* problem) {
  bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  long v = digits ? std::stol(text) : -1;
  if (!digits || v < min || v > max) {
    *problem = option + ": \"" + text + "\" is not a number " + std::to_string(min) + ".." + std::to_string(max);
    return std::nullopt;
  }
  return v;
}

// The shipped boards: every *.toml beside the default board, in name order.
std::vector<std::string> ShippedBoards() {
  std::vector<std::string> out;
  std::filesystem::path dir = std::filesystem::path(DefaultBoardPath()).parent_path();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".toml") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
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

struct Running {
  pid_t pid;
  int fd;
  size_t index;
  std::string data;
  Clock::time_point start;
  bool killed = false;
};

// A scenario's process: its record on the pipe, nothing else.
[[noreturn]] void ChildRun(int fd, const Board& board, const Scenario& s) {
  int code = 0;
  try {
    std::string text = RunScenario(board, s).dump();
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        code = 3;
        break;
      }
      off += (size_t)n;
    }
  } catch (...) {
    code = 4;
  }
  // No destructors, no flushing of buffers inherited from the parent.
  _exit(code);
}

nlohmann::json Finish(Running& r, double timeout_s) {
  int status = 0;
  while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
  }
  double host_us = std::chrono::duration<double, std::micro>(Clock::now() - r.start).count();
  if (r.killed) return LostScenario("timed out", "no outcome after " + std::to_string((long)timeout_s) + " s", host_us);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return LostScenario("crashed", "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")", host_us);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    nlohmann::json j = nlohmann::json::parse(r.data, nullptr, false);
    if (j.is_object() && j.contains("exit")) return j;
  }
  return LostScenario("crashed", "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                     " without a record", host_us);
}

}  // namespace

int RunMatrix(const MatrixOptions& options) {
  std::string problem;
  long jobs = (long)std::max(1u, std::thread::hardware_concurrency());
  if (!options.jobs.empty()) {
    auto j = Count("--jobs", options.jobs, 1, 1024, &problem);
    if (!j) return Refuse(problem);
    jobs = *j;
  }
  auto timeout = Count("--timeout", options.timeout, 1, 86400, &problem);
  if (!timeout) return Refuse(problem);

  std::vector<Axis> given;
  for (const auto& text : options.axes) {
    auto axis = ParseAxis(text, &problem);
    if (!axis) return Refuse(problem);
    given.push_back(*axis);
  }
  std::vector<std::string> paths = options.boards.empty() ? ShippedBoards() : options.boards;
  if (paths.empty()) return Refuse("no boards");

  // Boards are read once here; a board that cannot be loaded refuses each
  // of its scenarios, as `linkforge-sim boot` would.
  std::vector<std::optional<Board>> boards;
  std::vector<std::string> load_errors;
  std::vector<uint16_t> device_ids;
  for (const auto& p : paths) {
    try {
      Board b = Board::Load(p);
      for (const auto& s : options.sets) b.Set(s);
      device_ids.push_back((uint16_t)b.Int("cpu", "device_id", 0x0150));
      boards.emplace_back(std::move(b));
      load_errors.emplace_back();
    } catch (const BoardError& e) {
      device_ids.push_back(0x0150);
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
  std::vector<Scenario> scenarios = ExpandScenarios(device_ids, axes);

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

  std::string header = "matrix: " + std::to_string(scenarios.size()) + " scenarios = " + std::to_string(paths.size()) +
                       " board" + (paths.size() == 1 ? "" : "s");
  for (const auto& a : axes) header += " x " + a.key + " (" + std::to_string(a.values.size()) + ")";
  // With the records on standard output the summary goes to standard error.
  std::ostream& out = options.json_path == "-" ? std::cerr : std::cout;
  out << header << "\n" << std::flush;

  std::vector<nlohmann::json> records(scenarios.size());
  std::vector<Running> running;
  size_t next = 0, done = 0;
  Progress progress(scenarios.size());
  auto wall_start = Clock::now();
  auto complete = [&](size_t index, nlohmann::json r) {
    const Scenario& s = scenarios[index];
    nlohmann::json rec = {{"board", paths[s.board]}, {"sets", s.sets}, {"boots", s.boots}};
    for (auto& [k, v] : r.items()) rec[k] = v;
    rec["command"] = ReproCommand(options.program, paths[s.board], s);
    records[index] = std::move(rec);
    progress.Update(++done);
  };

  while (next < scenarios.size() || !running.empty()) {
    while (next < scenarios.size() && running.size() < (size_t)jobs) {
      size_t index = next++;
      const Scenario& s = scenarios[index];
      if (!boards[s.board]) {
        complete(index, {{"exit", 2}, {"outcome", "refused"}, {"status", nullptr}, {"halt", nullptr},
                         {"hang", nullptr}, {"virtual_us", nullptr}, {"host_us", 0.0},
                         {"phases", nlohmann::json::array()}, {"error", load_errors[s.board]}});
        continue;
      }
      int fds[2];
      if (pipe(fds) != 0) return Refuse(std::string("cannot create a pipe: ") + std::strerror(errno));
      std::fflush(nullptr);
      pid_t pid = fork();
      if (pid < 0) return Refuse(std::string("cannot start a process: ") + std::strerror(errno));
      if (pid == 0) {
        close(fds[0]);
        ChildRun(fds[1], *boards[s.board], s);
      }
      close(fds[1]);
      running.push_back({pid, fds[0], index, {}, Clock::now()});
    }
    if (running.empty()) continue;

    std::vector<pollfd> pfds;
    for (const auto& r : running) pfds.push_back({r.fd, POLLIN, 0});
    int ready = poll(pfds.data(), pfds.size(), 100);
    if (ready < 0 && errno != EINTR) return Refuse(std::string("poll: ") + std::strerror(errno));
    auto now = Clock::now();
    for (size_t i = running.size(); i-- > 0;) {
      Running& r = running[i];
      bool ended = false;
      if (ready > 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(r.fd, buf, sizeof buf);
        if (n > 0) r.data.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR) ended = true;
      }
      if (!r.killed && now - r.start > std::chrono::seconds(*timeout)) {
        kill(r.pid, SIGKILL);
        r.killed = true;
      }
      if (!ended) continue;
      close(r.fd);
      size_t index = r.index;
      nlohmann::json rec = Finish(r, (double)*timeout);
      running.erase(running.begin() + (long)i);
      complete(index, std::move(rec));
    }
  }
  double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();

  out << MatrixSummary(records, wall_s, (unsigned)jobs) << std::flush;
  if (json_out.is_open()) {
    std::string text = "[\n";
    for (size_t i = 0; i < records.size(); ++i) text += (i ? ",\n" : "") + records[i].dump();
    json_out.Write(text + "\n]\n");
    if (auto p = json_out.Commit()) return Refuse(*p);
  }
  return MatrixExitStatus(records);
}

}  // namespace sim
