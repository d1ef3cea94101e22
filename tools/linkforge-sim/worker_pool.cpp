// Worker processes over pipes, polled; their losses and retries.
#include "tools/linkforge-sim/worker_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// The signal that asked the pool to stop (SIGINT, SIGTERM), or 0.
volatile sig_atomic_t g_stop_signal = 0;
void OnStopSignal(int sig) { g_stop_signal = sig; }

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

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void WorkerPool::CatchStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

int WorkerPool::StopSignal() { return g_stop_signal; }

bool WorkerPool::NextJob(int commands, std::string* pending, std::string* line) {
  char buf[256];
  size_t nl;
  while ((nl = pending->find('\n')) == std::string::npos) {
    ssize_t n = read(commands, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending->append(buf, (size_t)n);
  }
  *line = pending->substr(0, nl);
  pending->erase(0, nl + 1);
  return true;
}

bool WorkerPool::Answer(int results, const std::string& line) { return WriteAll(results, line + "\n"); }

WorkerPool::WorkerPool(size_t workers, std::chrono::seconds timeout, WorkerMain main)
    : workers_(workers), timeout_(timeout), main_(std::move(main)) {}

WorkerPool::~WorkerPool() { KillAll(); }

std::optional<std::string> WorkerPool::Start(Worker& w) {
  int cmd[2], res[2];
  if (pipe(cmd) != 0) return std::string("cannot create a pipe: ") + std::strerror(errno);
  if (pipe(res) != 0) {
    close(cmd[0]);
    close(cmd[1]);
    return std::string("cannot create a pipe: ") + std::strerror(errno);
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {cmd[0], cmd[1], res[0], res[1]}) close(fd);
    return std::string("cannot start a process: ") + std::strerror(errno);
  }
  if (pid == 0) {
    close(cmd[1]);
    close(res[0]);
    // The other workers' pipes stay with the parent.
    for (const auto& other : workers_) {
      if (other.commands >= 0) close(other.commands);
      if (other.results >= 0) close(other.results);
    }
    main_(cmd[0], res[1]);
    _exit(4);
  }
  close(cmd[0]);
  close(res[1]);
  w = Worker{};
  w.pid = pid;
  w.commands = cmd[1];
  w.results = res[0];
  ++live_;
  return std::nullopt;
}

void WorkerPool::Close(Worker& w) {
  if (w.commands >= 0) close(w.commands);
  if (w.results >= 0) close(w.results);
  w.commands = w.results = -1;
}

LostItem WorkerPool::Reap(Worker& w) const {
  int status = WaitFor(w.pid);
  LostItem lost;
  lost.host_us = std::chrono::duration<double, std::micro>(Clock::now() - w.start).count();
  if (w.killed) {
    lost.timed_out = true;
    lost.error = "no outcome after " + std::to_string((long)timeout_.count()) + " s";
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    lost.error = "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  } else {
    lost.error = "the process ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                 " without a record";
  }
  return lost;
}

void WorkerPool::KillAll() {
  for (auto& w : workers_) {
    if (w.pid < 0) continue;
    kill(w.pid, SIGKILL);
    Close(w);
    WaitFor(w.pid);
    w = Worker{};
    --live_;
  }
}

WorkerPool::Job WorkerPool::Take(const Handlers& handlers) {
  if (!retry_.empty()) {
    Job job{retry_.front()};
    retry_.pop_front();
    return job;
  }
  if (no_more_) return {};
  Job job = handlers.take();
  no_more_ = job.empty();
  return job;
}

std::optional<std::string> WorkerPool::Run(const Handlers& handlers) {
  // A worker that ended is seen on its pipe, not as a signal to this process.
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    if (g_stop_signal != 0) {
      // The words being worked on are dropped, not counted as lost.
      KillAll();
      return std::nullopt;
    }
    // Hand out work; a worker told there is no more is ending and takes none.
    for (auto& w : workers_) {
      if (w.pid >= 0 && w.commands < 0) continue;
      while (w.jobs.size() < kQueued) {
        Job job = Take(handlers);
        if (job.empty()) break;
        if (w.pid < 0) {
          if (auto p = Start(w)) return p;
        }
        if (w.jobs.empty()) w.start = Clock::now();
        std::string command;
        for (const PoolItem& item : job) command += (command.empty() ? "" : " ") + std::to_string(item.index);
        w.jobs.push_back(std::move(job));
        if (!WriteAll(w.commands, command + "\n")) {
          kill(w.pid, SIGKILL);  // lost when its pipe closes
          break;
        }
      }
    }
    if (retry_.empty() && no_more_) {
      // Idle workers are told there is no more work.
      for (auto& w : workers_) {
        if (w.pid >= 0 && w.jobs.empty() && w.commands >= 0) {
          close(w.commands);
          w.commands = -1;
        }
      }
    }
    if (live_ == 0) return std::nullopt;

    std::vector<pollfd> pfds;
    std::vector<Worker*> polled;
    for (auto& w : workers_) {
      if (w.pid < 0) continue;
      pfds.push_back({w.results, POLLIN, 0});
      polled.push_back(&w);
    }
    int ready = poll(pfds.data(), pfds.size(), 100);
    if (ready < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
    if (g_stop_signal != 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      Worker& w = *polled[i];
      bool ended = false;
      if (ready > 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(w.results, buf, sizeof buf);
        if (n > 0) w.data.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR) ended = true;
      }
      auto now = Clock::now();
      size_t nl;
      while (!w.jobs.empty() && (nl = w.data.find('\n')) != std::string::npos) {
        std::string line = w.data.substr(0, nl);
        w.data.erase(0, nl + 1);
        PoolItem item = w.jobs.front()[w.answered++];
        if (w.answered == w.jobs.front().size()) {
          w.jobs.pop_front();
          w.answered = 0;
          w.start = now;
        }
        handlers.answer(item, std::move(line));
      }
      if (!w.jobs.empty() && !w.killed && now - w.start > timeout_) {
        kill(w.pid, SIGKILL);
        w.killed = true;
      }
      if (!ended) continue;
      Close(w);
      if (!w.jobs.empty()) {
        // The word it was on is lost; what it had not begun, or had begun
        // with it, goes to the next workers, one at a time.
        PoolItem item = w.jobs.front()[w.answered];
        for (size_t j = 0; j < w.jobs.size(); ++j) {
          for (size_t k = j ? 0 : w.answered + 1; k < w.jobs[j].size(); ++k) retry_.push_back(w.jobs[j][k]);
        }
        handlers.lost(item, Reap(w));
        ++unclean_ends_;
      } else {
        int status = WaitFor(w.pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++unclean_ends_;
      }
      w = Worker{};
      --live_;
    }
  }
}

}  // namespace sim
