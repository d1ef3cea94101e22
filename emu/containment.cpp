// Contained emulated runs: a child process per attempt, a replay that stops
// before the point of death.
#include "emu/containment.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <tuple>
#include <optional>

#include "emu/cpu.h"
#include "sim/files/hex.h"

namespace emu {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Runs a body of work in a forked child and turns the way it ended into an exit status.
// RunContained calls RunChild, which forks, copies the child's two pipes into holding files and
// reaps it. PassOn then copies those files out if the child exited, or Classify names the cause if
// a signal ended it. The child's signal handler and the guest processor report through one shared
// RunWatch page, which outlives the child. A death inside the emulator leads to a second RunChild
// with g_replay_stop, which must be filled in before that fork because the child works on its own
// copy.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The child's address-space limit, for the signal handler's check.
uint64_t g_address_space = 0;
// The replay's stop, filled in by the parent before it forks the replay; its
// strings have their room before the first fork, so that the replay starts
// from the same heap as the first child.
WatchStop g_replay_stop;

// The names cover the signals RunChild installs a handler for, plus SIGKILL, which cannot be
// caught and is seen only in the parent's wait status.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGXCPU: return "SIGXCPU";
    case SIGKILL: return "SIGKILL";
    case SIGTRAP: return "SIGTRAP";
    default: return "a signal";
  }
}

// In the dying child: what it died of and where the guest was. Only
// async-signal-safe work, plus one register read of the processor, which
// reads the emulator's state without locks.
void OnFatalSignal(int sig, siginfo_t*, void*) {
  if (RunWatch* w = ActiveRunWatch()) {
    w->signal = sig;
    if (g_address_space != 0) {
      // The address space is full when a quarter of the limit is no longer
      // there to reserve (a run normally uses about a third of it).
      size_t probe = (size_t)(g_address_space / 4);
      // PROT_NONE with MAP_NORESERVE uses no memory, yet RLIMIT_AS counts the reservation. With a
      // 4 GiB limit the probe asks for 1 GiB, so it fails once more than 3 GiB is taken.
      void* p = mmap(nullptr, probe, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        w->memory_exhausted = 1;
      } else {
        munmap(p, probe);
      }
    }
    uint64_t pc = 0;
    // The guest position means something only while the engine runs. Otherwise pc_known stays 0
    // and the parent falls back on the last counted instruction's address.
    if (w->emulating && RunningGuestPc(&pc)) {
      w->translating = pc;
      w->pc_known = 1;
    }
  }
  // With the default action back in place, raising the signal again makes the parent's wait status
  // show the real cause. SA_NODEFER leaves the signal unblocked inside the handler, so the process
  // ends at this raise.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Builds a deny list: calls are allowed unless a rule matches, and a matching call returns an
// error to the caller instead of killing the child. Threads that the body starts later inherit the
// loaded filter.
void InstallFilter(bool allow_accept) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return;
  const int denied[] = {SCMP_SYS(execve),      SCMP_SYS(execveat),    SCMP_SYS(fork),          SCMP_SYS(vfork),
                        SCMP_SYS(ptrace),      SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                        SCMP_SYS(socket),      SCMP_SYS(socketpair),  SCMP_SYS(connect),       SCMP_SYS(bind),
                        SCMP_SYS(listen),      SCMP_SYS(accept),      SCMP_SYS(accept4),       SCMP_SYS(mount),
                        SCMP_SYS(umount2),     SCMP_SYS(setns),       SCMP_SYS(unshare),       SCMP_SYS(kexec_load),
                        SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module)};
  bool ok = true;
  for (int call : denied) {
    // Leaving out both rules lets accept through, while socket, bind and listen stay denied, so
    // just the sockets inherited over the fork can be used.
    if (allow_accept && (call == SCMP_SYS(accept) || call == SCMP_SYS(accept4))) continue;
    ok &= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
  }
  // Threads, never processes; clone3 answers ENOSYS so that the C library
  // falls back to clone, whose flags the filter can read.
  ok &= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  ok &= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  if (ok) seccomp_load(ctx);
  // The kernel holds its own copy of a loaded filter, so releasing the context does not lift it.
  seccomp_release(ctx);
}

// An unlinked file that holds a child's output until it is known whether to
// pass it on.
int HoldingFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  // O_TMPFILE creates a file that has no name from the start, and O_EXCL keeps it from being
  // linked into a directory later. Its space goes back when the last descriptor closes.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  char name[4096];
  std::snprintf(name, sizeof name, "%s/.contained-XXXXXX", dir);
  // Where the nameless file cannot be opened, for example on a file system without O_TMPFILE, a
  // named one is made and unlinked at once, with the same result for the callers.
  fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) unlink(name);
  return fd;
}

// Result of one RunChild. Either `problem` is set, or `exited` tells whether `status` or `signal`
// holds the outcome. The two descriptors belong to the caller, who gives them back with Close.
struct Attempt {
  bool exited = false;  // on its own: `status` is its exit status
  int status = 0;
  int signal = 0;
  double cpu_seconds = 0;
  int out = -1, err = -1;  // what it wrote
  std::optional<std::string> problem;  // the parent could not run or hold it
};

// Shared by the copy loops of RunChild and PassOn, which run one after the other in the parent.
uint8_t g_copy_buffer[1 << 16];

// A write may take fewer bytes than asked for, so the loop goes on from where it stopped. Of 65536
// bytes with 4096 taken, 61440 remain for the next round.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// Runs one child and holds its output.
Attempt RunChild(const ContainLimits& limits, uint64_t cpu_seconds, RunWatch* watch, WatchStop* stop,
                 const std::function<int()>& body) {
  Attempt a;
  a.out = HoldingFile();
  a.err = HoldingFile();
  int out_pipe[2], err_pipe[2];
  if (a.out < 0 || a.err < 0) {
    a.problem = std::string("cannot create a file to hold the run's output: ") + std::strerror(errno);
    return a;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    a.problem = std::string("cannot create a pipe: ") + std::strerror(errno);
    return a;
  }
  // Bytes still buffered at the fork would exist in both processes, and the child's own flush
  // would then write them a second time into its pipe.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    a.problem = std::string("cannot start the contained run: ") + std::strerror(errno);
    return a;
  }
  if (pid == 0) {
    // The kernel kills the child if the parent goes away first, so no run is left behind without a
    // reader.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Set in the child only. Zero, for no limit or a sanitizer build, also turns off the probe in
    // OnFatalSignal.
    g_address_space = limits.address_space && AddressSpaceLimitApplies() ? limits.address_space : 0;
    if (g_address_space) {
      rlimit as{g_address_space, g_address_space};
      setrlimit(RLIMIT_AS, &as);
    }
    if (cpu_seconds) {
      rlimit cpu{cpu_seconds, cpu_seconds + 5};  // SIGXCPU, then SIGKILL
      setrlimit(RLIMIT_CPU, &cpu);
    }
    // A stack overflow leaves no room on the normal stack for a handler. The alternate one is
    // static, so it needs no allocation when memory has run out.
    static uint8_t alternate_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGXCPU, SIGTRAP}) sigaction(sig, &sa, nullptr);
    if (limits.syscall_filter) InstallFilter(limits.allow_accept);
    // Must come before the body, because a Cpu copies both pointers when it is constructed. The
    // stop is null for the first child.
    SetRunWatch(watch, stop);
    int rc = 1;
    // An exception that left the body would end in std::terminate and SIGABRT, which Classify
    // would read as an abort. Caught here, it becomes an ordinary exit with status 1.
    try {
      rc = body();
    } catch (...) {
      rc = 1;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, which is why
    // the streams are flushed by hand just above.
    _exit(rc);
  }
  // The parent has to drop its write ends, or the pipes would never report end of file and the
  // loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int hold[2] = {a.out, a.err};
  bool held = true;
  int open_pipes = 2;
  while (open_pipes > 0) {
    // Waiting on both pipes together matters: reading one to its end first could leave the child
    // blocked on the other once that pipe is full.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, g_copy_buffer, sizeof g_copy_buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe stays in its slot without waking the
        // loop.
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      // A failed write is remembered but the reading goes on, so that the child does not block on
      // a full pipe.
      held &= WriteAll(hold[i], g_copy_buffer, (size_t)n);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  rusage ru{};
  // The resource usage comes with the reaping. Classify needs the CPU time to tell a SIGKILL from
  // the hard CPU limit from other kills.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  a.cpu_seconds = (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
                  ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) * 1e-6;
  if (WIFEXITED(status)) {
    a.exited = true;
    a.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    a.signal = WTERMSIG(status);
  }
  if (!held) a.problem = std::string("cannot hold the run's output: ") + std::strerror(errno);
  return a;
}

// Passes on what a finished child wrote. Returns the problem, or nothing.
std::optional<std::string> PassOn(const Attempt& a) {
  for (auto [from, to, name] : {std::tuple{a.out, STDOUT_FILENO, "standard output"},
                                std::tuple{a.err, STDERR_FILENO, "standard error"}}) {
    // The file offset stands at the end after the copying in RunChild, so each file is rewound
    // first. All of standard output goes out before standard error; how the two were interleaved
    // is not kept.
    if (lseek(from, 0, SEEK_SET) != 0) return std::string("cannot read the held ") + name;
    for (;;) {
      ssize_t n = read(from, g_copy_buffer, sizeof g_copy_buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("cannot read the held ") + name + ": " + std::strerror(errno);
      if (n == 0) break;
      if (!WriteAll(to, g_copy_buffer, (size_t)n)) return name + std::string(": cannot write: ") + std::strerror(errno);
    }
  }
  return std::nullopt;
}

// Setting the descriptors to -1 makes a second call do nothing.
void Close(Attempt& a) {
  if (a.out >= 0) close(a.out);
  if (a.err >= 0) close(a.err);
  a.out = a.err = -1;
}

// What ended a child that did not finish, as a hang would name it.
struct Death {
  std::string limit;
  uint64_t value = 0;
  std::string cause;  // one phrase: "the emulator library aborted (SIGABRT)"
};
// Turns the signal and the watch page into a limit name, a value and a phrase. The tests run from
// the most specific evidence to the least, so their order matters.
Death Classify(const Attempt& a, const RunWatch& w, const ContainLimits& limits, uint64_t cpu_seconds) {
  Death d;
  int sig = a.signal;
  // SIGKILL counts as a timeout only if the CPU time used comes within a second of the limit. With
  // a limit of 60, a kill at 59.2 s is host time and one at 12 s is taken as memory.
  bool out_of_time = sig == SIGXCPU || (cpu_seconds && sig == SIGKILL && a.cpu_seconds + 1 >= (double)cpu_seconds);
  if (out_of_time) {
    d.limit = kLimitHostTime;
    d.value = cpu_seconds;
    d.cause = "the run used up its " + std::to_string(cpu_seconds) + " s of host CPU time";
  } else if (w.memory_exhausted || sig == SIGKILL) {
    d.limit = kLimitMemory;
    d.value = limits.address_space;
    d.cause = w.memory_exhausted ? "the run ran out of its " + std::to_string(limits.address_space >> 20) +
                                       " MiB of address space (" + SignalName(sig) + ")"
                                 : std::string("the run was killed (SIGKILL), as the system does when memory runs out");
  } else if (sig == SIGABRT) {
    d.limit = kLimitLibraryAborted;
    d.value = (uint64_t)sig;
    d.cause = "the emulator library aborted (SIGABRT)";
  } else {
    d.limit = kLimitLibraryCrashed;
    d.value = (uint64_t)sig;
    d.cause = std::string("the emulator library crashed (") + SignalName(sig) + ")";
  }
  // Only the phrase changes here. RunContained does not replay a death outside the emulator, so
  // the limit name is not used for it.
  if (!w.emulating && d.limit != kLimitMemory && d.limit != kLimitHostTime) {
    d.cause = std::string("the run crashed outside the emulator (") + SignalName(sig) + ")";
  }
  return d;
}

}  // namespace

bool AddressSpaceLimitApplies() { return !kSanitized; }

// RunChild passes a stop for the second child only, and after the fork, so the parent and the
// first child see null here.
bool ContainedReplay() { return ActiveWatchStop() != nullptr; }

// `reached` is set in the replay child's own copy of the stop. The parent cannot see it and reads
// `stopped` from the shared page instead.
bool ContainedStopReached() {
  WatchStop* s = ActiveWatchStop();
  return s != nullptr && s->reached;
}

int RunContained(const std::string& tool, const ContainLimits& limits, const std::function<int()>& body) {
  auto fail = [&](const std::string& message) {
    std::cerr << tool << ": " << message << "\n";
    return 1;
  };
  // MAP_SHARED lets the child's writes show in the parent, including those made just before it
  // died.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return fail(std::string("cannot map the run's watch page: ") + std::strerror(errno));
  auto* watch = new (page) RunWatch();
  g_replay_stop = WatchStop();
  g_replay_stop.limit.reserve(64);
  g_replay_stop.cause.reserve(256);
  struct Unmap {
    void* p;
    ~Unmap() { munmap(p, 4096); }
  } unmap{page};

  Attempt first = RunChild(limits, limits.cpu_seconds, watch, nullptr, body);
  if (first.problem) {
    Close(first);
    return fail(*first.problem);
  }
  if (first.exited) {
    auto problem = PassOn(first);
    Close(first);
    // fail returns 1, so a tool whose output could not be passed on exits with 2, apart from the 1
    // of a failed run.
    if (problem) return fail(*problem) + 1;
    return first.status;
  }
  Close(first);
  // Died. Where the guest was, from the page it shared.
  RunWatch died = *watch;
  Death death = Classify(first, died, limits, limits.cpu_seconds);
  std::string at = died.pc_known ? " at guest address " + sim::Hex(died.translating)
                                 : died.instructions ? " after guest address " + sim::Hex(died.address) : "";
  if (!died.emulating) {
    return fail(death.cause + at + ", after " + std::to_string(died.instructions) +
                " guest instructions; nothing was reported");
  }
  // OnCode counts an instruction before it runs, and the replay stops when the next count would
  // reach this number. With 1000 counted, it stops after 999, in front of the 1000th.
  g_replay_stop.at = died.instructions;
  g_replay_stop.limit = death.limit;
  g_replay_stop.value = death.value;
  // The engine can die translating code ahead of the last counted instruction. If that was 0x1000
  // and translation stood at 0x1010, the offset is 0x10, and ReplayStop adds it to the address it
  // stops at.
  g_replay_stop.offset = died.pc_known ? (int64_t)(died.translating - died.address) : 0;
  g_replay_stop.address_known = died.pc_known;
  g_replay_stop.cause = death.cause;
  g_replay_stop.reached = false;
  // The replay counts from zero again; with the old count left in the page it would stop at once.
  new (page) RunWatch();
  // A limit of 60 s gives the replay 130 s. Zero stays zero, meaning no limit.
  uint64_t replay_seconds = limits.cpu_seconds ? 2 * limits.cpu_seconds + 10 : 0;
  Attempt replay = RunChild(limits, replay_seconds, watch, &g_replay_stop, body);
  if (replay.problem) {
    Close(replay);
    return fail(*replay.problem);
  }
  bool stopped = watch->stopped != 0;
  if (!replay.exited) {
    Death again = Classify(replay, *watch, limits, replay_seconds);
    Close(replay);
    return fail(death.cause + at + "; the run again, to stop before that point, ended too: " + again.cause +
                "; nothing was reported");
  }
  auto problem = PassOn(replay);
  Close(replay);
  if (problem) return fail(*problem) + 1;
  // The replay ended by itself without meeting the stop, so its status stands and the first death
  // is only noted.
  if (!stopped) {
    std::cerr << tool << ": note: " << death.cause << at << "; run again, the run reached its end\n";
    return replay.status;
  }
  // The run did not complete, so a zero status from the body is raised to 1.
  return replay.status == 0 ? 1 : replay.status;
}

}  // namespace emu
