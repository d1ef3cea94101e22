// Careful file handling for the host tools: bounded reads that refuse
// directories, outputs written through a unique temporary file and rename,
// a lock two runs on one file share, and path identities to catch an output
// that would overwrite an input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace sim {

// "PATH: what went wrong: strerror".
std::string FileProblem(const std::string& path, const std::string& what, int error);

struct ReadOptions {
  size_t limit = 4u << 20;       // larger inputs (or endless ones, /dev/zero) are refused
  bool regular_only = false;     // refuse devices and FIFOs too (files the tool will replace)
  bool missing_is_empty = false;  // a path that does not exist reads as "absent", not an error
  std::string what = "the file";  // in messages: "PATH: cannot read the board file: ..."
};

// Reads a whole file into *out. Returns the problem, or nothing. With
// missing_is_empty, *missing says whether the file was absent.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path, const ReadOptions& options, std::string* out,
                                         bool* missing = nullptr);

// Follows symbolic links to the file they finally name (which may not exist
// yet). Returns the problem, or nothing.
[[nodiscard]] std::optional<std::string> ResolveLinks(const std::string& path, std::string* resolved);

// What a path refers to, to compare two paths: the file when it exists,
// else its folder and name.
struct PathIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // empty when the file exists
  bool operator==(const PathIdentity&) const = default;
};
[[nodiscard]] std::optional<std::string> IdentifyPath(const std::string& path, PathIdentity* id);

// An exclusive lock held while the object lives, on "PATH.lock" beside the
// file (the file itself is replaced by rename, so its inode cannot carry the
// lock). The lock file lives only as long as the lock: it is removed while
// still held, and a run that waited on a removed lock file locks afresh.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Waits for the lock. Returns the problem, or nothing.
  [[nodiscard]] std::optional<std::string> Acquire(const std::string& path);

 private:
  int fd_ = -1;
  std::string lock_;  // the lock file's path
};

// One output of a tool. "-" is standard output; an existing device or FIFO
// is written in place; anything else is written to a unique temporary file
// in the target's folder (through symbolic links) and renamed over the
// target by Commit, after flush and fsync. Until Commit the target is
// untouched; an output dropped without Commit removes its temporary file.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the output (creates the temporary file). Returns the problem, or nothing.
  [[nodiscard]] std::optional<std::string> Open(const std::string& path);
  bool is_open() const { return mode_ != Mode::Closed; }
  // Buffered; the first failure is kept and reported by Commit.
  void Write(const std::string& text);
  // Writes what is buffered, syncs, closes and renames. Returns the problem, or nothing.
  [[nodiscard]] std::optional<std::string> Commit();

 private:
  enum class Mode { Closed, Stdout, InPlace, Replace };
  void Flush();
  void Drop();

  Mode mode_ = Mode::Closed;
  int fd_ = -1;
  std::string path_;    // as given, for messages
  std::string target_;  // symbolic links resolved
  std::string temp_;
  std::string buffer_;
  int error_ = 0;
};

// Writes a whole file through OutputFile. Returns the problem, or nothing.
[[nodiscard]] std::optional<std::string> WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace sim
