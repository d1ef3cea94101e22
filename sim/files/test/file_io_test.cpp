// Careful file handling: odd inputs are refused with the file and the
// system's reason, outputs replace their target only when complete.
#include "sim/files/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <vector>

namespace sim {
namespace {

std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "/file-io-" + std::to_string(getpid()) + "-" + name;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entries of a folder whose names start with the prefix.
int CountEntries(const std::string& folder, const std::string& prefix) {
  int n = 0;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) n += std::string(e->d_name).rfind(prefix, 0) == 0;
  if (d) closedir(d);
  return n;
}

TEST(ReadWholeFile, OddInputsAreRefusedNamingTheFileAndTheReason) {
  std::string big = Temp("big.txt");
  std::ofstream(big) << std::string(100, 'x');
  ReadOptions small;
  small.limit = 64;
  ReadOptions regular;
  regular.regular_only = true;
  struct Case {
    std::string path;
    ReadOptions options;
    std::string expect;
  } cases[] = {
      {::testing::TempDir(), {}, "cannot read the file: Is a directory"},
      {"/nonexistent/x.toml", {}, "/nonexistent/x.toml: cannot read the file: No such file or directory"},
      {"/dev/zero", small, "/dev/zero: the file is larger than the limit of 64 bytes"},  // endless input
      {big, small, "the file is larger than the limit of 64 bytes"},
      {"/dev/null", regular, "/dev/null: the file is not a regular file"},
  };
  for (const auto& c : cases) {
    std::string data;
    auto problem = ReadWholeFile(c.path, c.options, &data);
    ASSERT_TRUE(problem.has_value()) << c.path;
    EXPECT_NE(problem->find(c.expect), std::string::npos) << *problem;
  }
  // Absent is not an error when the caller allows it.
  ReadOptions optional;
  optional.missing_is_empty = true;
  std::string data = "old";
  bool missing = false;
  EXPECT_FALSE(ReadWholeFile(Temp("absent"), optional, &data, &missing).has_value());
  EXPECT_TRUE(missing);
  EXPECT_TRUE(data.empty());
}

// The lock file lives as long as the lock, and removing it never lets two
// runs hold the lock at once: runs that waited on a removed file lock anew.
TEST(FileLock, ExcludesOthersAndLeavesNoFileBehind) {
  std::string store = Temp("locked.json"), inside = Temp("inside");
  struct stat st;
  {
    FileLock lock;
    ASSERT_FALSE(lock.Acquire(store));
    EXPECT_EQ(stat((store + ".lock").c_str(), &st), 0) << "held: the lock file is there";
  }
  EXPECT_NE(stat((store + ".lock").c_str(), &st), 0) << "released: the lock file is gone";
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 20; ++i) {
        FileLock lock;
        if (lock.Acquire(store)) _exit(2);
        // Only one holder at a time can create the marker.
        int fd = open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) _exit(1);
        close(fd);
        usleep(2000);
        unlink(inside.c_str());
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "two holders at once (or no lock): " << status;
  }
  EXPECT_NE(stat((store + ".lock").c_str(), &st), 0);
}

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
  std::string path = Temp("out.txt");
  std::ofstream(path) << "old";
  {
    OutputFile out;
    ASSERT_FALSE(out.Open(path).has_value());
    out.Write("new contents");
    EXPECT_EQ(Slurp(path), "old");  // nothing seen before the commit
  }
  // Dropped without commit: the old file stays and no temporary is left.
  EXPECT_EQ(Slurp(path), "old");
  std::string base = path.substr(path.find_last_of('/') + 1);
  EXPECT_EQ(CountEntries(::testing::TempDir(), "." + base), 0);

  OutputFile out;
  ASSERT_FALSE(out.Open(path).has_value());
  out.Write(std::string(200000, 'y'));  // larger than one buffered chunk
  ASSERT_FALSE(out.Commit().has_value());
  EXPECT_EQ(Slurp(path), std::string(200000, 'y'));
  EXPECT_EQ(CountEntries(::testing::TempDir(), "." + base), 0);
}

// Two writers on one path at once use their own temporary files: the result
// is one writer's complete file.
TEST(OutputFile, TwoWritersOnOnePathNeverMix) {
  std::string path = Temp("two.txt");
  OutputFile a, b;
  ASSERT_FALSE(a.Open(path).has_value());
  ASSERT_FALSE(b.Open(path).has_value());
  a.Write(std::string(1000, 'a'));
  b.Write(std::string(10, 'b'));
  ASSERT_FALSE(b.Commit().has_value());
  ASSERT_FALSE(a.Commit().has_value());
  EXPECT_EQ(Slurp(path), std::string(1000, 'a'));
}

// A run killed while writing leaves its temporary file; the next output of
// that name removes it, and never the one of a run still writing.
TEST(OutputFile, TemporaryFilesOfDeadRunsAreRemovedAndLiveOnesKept) {
  std::string path = Temp("killed.json");
  std::string base = "." + path.substr(path.find_last_of('/') + 1) + ".";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    OutputFile out;
    bool opened = !out.Open(path).has_value();
    char c = opened ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  kill(dead, SIGKILL);
  waitpid(dead, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(CountEntries(::testing::TempDir(), base), 1) << "the killed run's temporary file";

  OutputFile live;
  ASSERT_FALSE(live.Open(path).has_value());
  EXPECT_EQ(CountEntries(::testing::TempDir(), base), 1) << "the dead run's file is gone, the live one made";
  // A name that only looks alike is no temporary file of this output.
  std::string other = ::testing::TempDir() + "/" + base + "notmine";
  std::ofstream(other) << "x";
  OutputFile next;
  ASSERT_FALSE(next.Open(path).has_value());
  EXPECT_EQ(CountEntries(::testing::TempDir(), base), 3) << "the live run's file, next's own, the look-alike";
  next.Write("next");
  ASSERT_FALSE(next.Commit().has_value());
  live.Write("live");
  ASSERT_FALSE(live.Commit().has_value());
  EXPECT_EQ(Slurp(path), "live");
  EXPECT_EQ(CountEntries(::testing::TempDir(), base), 1);
  unlink(other.c_str());
}

TEST(OutputFile, SymbolicLinkIsWrittenThroughToItsTarget) {
  std::string target = Temp("target.txt"), link = Temp("link.txt");
  std::ofstream(target) << "old";
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteWholeFile(link, "through").has_value());
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Slurp(target), "through");
}

TEST(OutputFile, WriteErrorsAndBadTargetsAreReported) {
  // A device written in place: the error of the write itself.
  OutputFile full;
  ASSERT_FALSE(full.Open("/dev/full").has_value());
  full.Write("x");
  auto problem = full.Commit();
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("/dev/full: cannot write: No space left on device"), std::string::npos) << *problem;

  struct Case {
    std::string path, expect;
  } cases[] = {
      {::testing::TempDir(), "cannot write: Is a directory"},
      {"/nonexistent/out.json", "/nonexistent/out.json: cannot create a temporary file in /nonexistent"},
  };
  for (const auto& c : cases) {
    OutputFile out;
    auto p = out.Open(c.path);
    ASSERT_TRUE(p.has_value()) << c.path;
    EXPECT_NE(p->find(c.expect), std::string::npos) << *p;
  }
}

TEST(PathIdentity, SpellingsOfOneFileAreTheSame) {
  std::string file = Temp("id.txt"), link = Temp("id-link.txt");
  std::ofstream(file) << "x";
  unlink(link.c_str());
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::string folder = ::testing::TempDir();
  std::string dotted = folder + "/./" + file.substr(file.find_last_of('/') + 1);
  PathIdentity a, b, c, d, e;
  ASSERT_FALSE(IdentifyPath(file, &a).has_value());
  ASSERT_FALSE(IdentifyPath(link, &b).has_value());
  ASSERT_FALSE(IdentifyPath(dotted, &c).has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // Files still to be made are told apart by name.
  ASSERT_FALSE(IdentifyPath(Temp("new-1"), &d).has_value());
  ASSERT_FALSE(IdentifyPath(Temp("new-2"), &e).has_value());
  EXPECT_FALSE(d == e);
  EXPECT_FALSE(a == d);
}

}  // namespace
}  // namespace sim
