// A pool of long-lived worker processes: each is sent jobs, one line of
// words, and answers every word with one line. A worker that crashes, exits
// or overruns its time costs the word it was on; the words it had not begun
// are handed out again, one at a time. SIGINT and SIGTERM stop the pool.
// What a word means and what an answer holds is the caller's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One word of a job: what the worker is sent (`index`) and the caller's
// place for its answer (`position`).
struct PoolItem {
  size_t position, index;
};

// A word whose worker ended before answering it.
struct LostItem {
  bool timed_out = false;  // killed for overrunning its time, else it crashed or exited
  std::string error;       // "no outcome after 60 s", "killed by signal 11 (...)", ...
  double host_us = 0;      // from when the worker began the job to its end
};

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::vector<PoolItem>;
  // Runs in the worker's process: reads jobs from `commands` (a line each,
  // the indices by spaces; end of file: no more) and writes an answer line
  // per index to `results`. It never returns: it ends with _exit.
  using WorkerMain = std::function<void(int commands, int results)>;

  struct Handlers {
    // The next job, empty when there are no more (a word lost with its
    // worker comes back before any new job).
    std::function<Job()> take;
    // An answer line (without its newline) of `item`, in the order the
    // worker gave it.
    std::function<void(const PoolItem& item, std::string line)> answer;
    // A word whose worker ended before its answer.
    std::function<void(const PoolItem& item, const LostItem& lost)> lost;
  };

  // Jobs sent to a worker ahead of the one it works on, so that it never
  // waits for the parent between two.
  static constexpr size_t kQueued = 2;

  // `workers` processes at most, each started when it is first given a job
  // (and again after one is lost); a job that takes longer than `timeout`
  // since its worker began it is killed.
  WorkerPool(size_t workers, std::chrono::seconds timeout, WorkerMain main);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands out every job and takes every answer, until no job is left and
  // every worker has ended, or a stop signal came (the words being worked on
  // then are dropped, neither answered nor lost). Returns the problem when
  // the pool itself cannot go on (a pipe, a process, poll), or nothing.
  std::optional<std::string> Run(const Handlers& handlers);

  // Workers that ended other than with exit status 0 after their last job
  // (lost ones among them).
  size_t unclean_ends() const { return unclean_ends_; }

  // The worker's side of the pipes: the next job's line (false when there
  // is no more work), kept in *pending between calls; an answer line (false
  // when the parent is gone).
  static bool NextJob(int commands, std::string* pending, std::string* line);
  static bool Answer(int results, const std::string& line);

  // From the first call on, SIGINT and SIGTERM stop every pool's Run
  // instead of the process.
  static void CatchStopSignals();
  // The signal that stopped the pool, or 0.
  static int StopSignal();

 private:
  struct Worker {
    pid_t pid = -1;
    int commands = -1, results = -1;
    std::deque<Job> jobs;     // sent; the first is the one worked on
    size_t answered = 0;      // words of the first answered
    Clock::time_point start;  // when the first began
    std::string data;         // received, not yet a whole line
    bool killed = false;      // for overrunning its time
  };

  std::optional<std::string> Start(Worker& w);
  // The worker's pipes closed; its process is left to reap.
  static void Close(Worker& w);
  // Waits for the worker's end: the loss of the word it was on.
  LostItem Reap(Worker& w) const;
  // Every worker killed and reaped (a stop).
  void KillAll();
  // The next job: a word of a lost worker, else the caller's.
  Job Take(const Handlers& handlers);

  std::vector<Worker> workers_;
  std::chrono::seconds timeout_;
  WorkerMain main_;
  std::deque<PoolItem> retry_;
  bool no_more_ = false;  // the caller's jobs are all taken
  size_t live_ = 0, unclean_ends_ = 0;
};

}  // namespace sim
