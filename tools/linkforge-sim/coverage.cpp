// Matrix workers' gcov counters and the report over them.
#include "tools/linkforge-sim/coverage.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/files/file_io.h"

#ifdef LF_COVERAGE
// The gcov runtime linked into a program built with --coverage.
extern "C" void __gcov_reset(void);
extern "C" void __gcov_dump(void);
#endif

extern char** environ;

namespace sim {

namespace {

namespace fs = std::filesystem;

// Marks a folder as a coverage run's, so that a later run may clear it.
constexpr const char* kMarker = ".linkforge-coverage";

}  // namespace

bool CoverageBuild() {
#ifdef LF_COVERAGE
  return true;
#else
  return false;
#endif
}

std::string CoverageDataFolder(const std::string& dir) { return (fs::path(dir) / "gcov").string(); }

std::optional<std::string> PrepareCoverageFolder(const std::string& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (!fs::exists(st)) {
    if (mkdir(dir.c_str(), 0777) != 0) return FileProblem(dir, "cannot make the coverage folder", errno);
  } else if (!fs::is_directory(st)) {
    return dir + ": the coverage folder is not a folder";
  } else if (!fs::exists(fs::path(dir) / kMarker, ec)) {
    fs::directory_iterator it(dir, ec);
    if (ec) return FileProblem(dir, "cannot read the coverage folder", ec.value());
    if (it != fs::directory_iterator()) {
      return dir + ": the coverage folder holds files of something else (give a new or empty folder)";
    }
  }
  // An earlier run's counters would add to this run's, its reports would
  // stand beside this one's: the folder is emptied.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return FileProblem(entry.path().string(), "cannot clear an earlier coverage run's file", ec.value());
  }
  if (ec) return FileProblem(dir, "cannot read the coverage folder", ec.value());
  return WriteWholeFile((fs::path(dir) / kMarker).string(), "counters and reports of linkforge-sim --coverage\n");
}

void StartWorkerCoverage(const std::string& data) {
#ifdef LF_COVERAGE
  __gcov_reset();
  // gcov reads the prefix when it writes: the files mirror the objects'
  // absolute paths under it.
  if (!data.empty()) setenv("GCOV_PREFIX", fs::absolute(data).c_str(), 1);
#else
  (void)data;
#endif
}

void WriteWorkerCoverage() {
#ifdef LF_COVERAGE
  __gcov_dump();
#endif
}

std::optional<std::string> WriteCoverageReport(const std::string& dir) {
#ifdef LF_COVERAGE
  std::string script = LF_COVERAGE_SCRIPT, data = CoverageDataFolder(dir);
  std::vector<std::string> args = {script, "report", dir, data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The report's messages go with the tool's own, not into its summary.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return FileProblem(script, "cannot run the coverage report", rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return FileProblem(script, "lost the coverage report", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the coverage report of " + dir + " failed (" + script + " report: " +
           (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) + ")";
  }
  return std::nullopt;
#else
  return "--coverage needs the coverage build (scripts/coverage); this program has no gcov counters: " + dir;
#endif
}

}  // namespace sim
