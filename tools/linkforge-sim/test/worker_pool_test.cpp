// The worker pool on its own: workers that answer, die, hang or exit, and a
// stop signal, with no scenario behind the words.
#include "tools/linkforge-sim/worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace sim {
namespace {

// A worker that answers each index with "A<index>", except where `odd`
// says what it does instead.
enum class Odd { kNone, kCrash, kHang, kExit };
WorkerPool::WorkerMain Worker(std::map<size_t, Odd> odd) {
  return [odd](int commands, int results) {
    std::string pending, line;
    while (WorkerPool::NextJob(commands, &pending, &line)) {
      std::istringstream words(line);
      for (size_t index; words >> index;) {
        auto at = odd.find(index);
        Odd what = at == odd.end() ? Odd::kNone : at->second;
        if (what == Odd::kCrash) kill(getpid(), SIGKILL);
        if (what == Odd::kHang) pause();
        if (what == Odd::kExit) _exit(7);
        if (!WorkerPool::Answer(results, "A" + std::to_string(index))) _exit(3);
      }
    }
    _exit(0);
  };
}

struct PoolRun {
  std::map<size_t, std::string> answers;  // position -> line
  std::map<size_t, LostItem> lost;        // position -> why
  std::optional<std::string> problem;
  size_t unclean = 0;
};

// `groups` jobs of `per_job` words each, index = position.
PoolRun RunPool(size_t workers, size_t groups, size_t per_job, WorkerPool::WorkerMain main, int timeout_s = 30,
            std::function<void()> on_answer = {}) {
  PoolRun run;
  WorkerPool pool(workers, std::chrono::seconds(timeout_s), std::move(main));
  size_t next = 0;
  WorkerPool::Handlers h;
  h.take = [&] {
    WorkerPool::Job job;
    for (size_t i = 0; i < per_job && next < groups * per_job; ++i, ++next) job.push_back({next, next});
    return job;
  };
  h.answer = [&](const PoolItem& item, std::string line) {
    EXPECT_TRUE(run.answers.emplace(item.position, line).second) << "answered twice: " << item.position;
    if (on_answer) on_answer();
  };
  h.lost = [&](const PoolItem& item, const LostItem& l) {
    EXPECT_TRUE(run.lost.emplace(item.position, l).second) << "lost twice: " << item.position;
  };
  run.problem = pool.Run(h);
  run.unclean = pool.unclean_ends();
  return run;
}

TEST(WorkerPool, EveryWordIsAnsweredOnceByItsOwnAnswer) {
  PoolRun r = RunPool(3, 20, 3, Worker({}));
  EXPECT_FALSE(r.problem);
  ASSERT_EQ(r.answers.size(), 60u);
  for (const auto& [position, line] : r.answers) EXPECT_EQ(line, "A" + std::to_string(position));
  EXPECT_TRUE(r.lost.empty());
  EXPECT_EQ(r.unclean, 0u);
}

// A worker that ends on a word costs that word only: the words after it in
// its job and the jobs queued to it are retried on other workers.
TEST(WorkerPool, ALostWorkerCostsItsWordAndTheRestIsRetried) {
  struct Case {
    const char* what;
    Odd odd;
    int timeout_s;
    bool timed_out;
    std::string error;
  } cases[] = {
      {"killed", Odd::kCrash, 30, false, "killed by signal 9"},
      {"exits", Odd::kExit, 30, false, "the process ended with status 7 without a record"},
      {"hangs past the time-out", Odd::kHang, 1, true, "no outcome after 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Word 4 is the second of its job of three (3, 4, 5).
    PoolRun r = RunPool(2, 6, 3, Worker({{4, c.odd}}), c.timeout_s);
    EXPECT_FALSE(r.problem);
    ASSERT_EQ(r.lost.size(), 1u);
    EXPECT_EQ(r.lost.begin()->first, 4u);
    EXPECT_EQ(r.lost.begin()->second.timed_out, c.timed_out);
    EXPECT_EQ(r.lost.begin()->second.error.rfind(c.error, 0), 0u) << r.lost.begin()->second.error;
    EXPECT_EQ(r.answers.size(), 17u);
    for (size_t p = 0; p < 18; ++p) EXPECT_EQ(r.answers.count(p) + r.lost.count(p), 1u) << p;
    EXPECT_EQ(r.unclean, 1u);
  }
}

// A retried word whose worker dies again is lost again, and nothing loops.
TEST(WorkerPool, EveryWorkerDyingStillEnds) {
  std::map<size_t, Odd> all;
  for (size_t i = 0; i < 8; ++i) all[i] = Odd::kCrash;
  PoolRun r = RunPool(2, 4, 2, Worker(all));
  EXPECT_FALSE(r.problem);
  EXPECT_TRUE(r.answers.empty());
  EXPECT_EQ(r.lost.size(), 8u);
}

// SIGTERM stops the run: what was answered stays, the words being worked on
// are dropped (neither answered nor lost), every worker is gone.
TEST(WorkerPool, AStopSignalEndsTheRunWithWhatIsDone) {
  // In a process of its own: the stop lasts for the process.
  EXPECT_EXIT(
      {
        WorkerPool::CatchStopSignals();
        size_t answered = 0;
        PoolRun r = RunPool(2, 1000, 1, Worker({}), 30, [&] {
          if (++answered == 5) kill(getpid(), SIGTERM);
        });
        bool ok = !r.problem && WorkerPool::StopSignal() == SIGTERM && r.lost.empty() && r.answers.size() >= 5 &&
                  r.answers.size() < 1000;
        // No worker is left: every child has been reaped.
        ok = ok && waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sim
