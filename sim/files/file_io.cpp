// Bounded reads, replace-by-rename outputs, lock files, path identities.
#include "sim/files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr size_t kWriteChunk = 64 * 1024;

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t NewFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Temporary files of an output are ".NAME.XXXXXX" beside it. Their owner
// holds an exclusive lock on the file while it lives (the lock goes with the
// last descriptor, so a killed run leaves an unlocked file behind). A later
// output of the same name removes each one it can lock; one it cannot lock
// belongs to a live run and stays.
bool IsTempOf(const std::string& entry, const std::string& base) {
  std::string prefix = "." + base + ".";
  return entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0;
}

void RemoveAbandonedTemps(const std::string& folder, const std::string& base) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (IsTempOf(e->d_name, base)) names.push_back(e->d_name);
  }
  closedir(dir);
  for (const auto& name : names) {
    std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held, now;
    // Only a regular file still under that name, and only when nobody holds it.
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      unlink(path.c_str());
    }
    close(fd);
  }
}

}  // namespace

std::string FileProblem(const std::string& path, const std::string& what, int error) {
  std::string s = path + ": " + what;
  if (error != 0) s += std::string(": ") + std::strerror(error);
  return s;
}

[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path, const ReadOptions& options, std::string* out,
                                         bool* missing) {
  if (missing) *missing = false;
  // Non-blocking open, so a FIFO without a writer cannot hang the open itself.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && options.missing_is_empty) {
      if (missing) *missing = true;
      out->clear();
      return std::nullopt;
    }
    return FileProblem(path, "cannot read " + options.what, errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return FileProblem(path, "cannot read " + options.what, e);
  }
  auto refuse = [&](const std::string& what, int error) {
    close(fd);
    return FileProblem(path, what, error);
  };
  if (S_ISDIR(st.st_mode)) return refuse("cannot read " + options.what, EISDIR);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (options.regular_only && !S_ISREG(st.st_mode)) return refuse(options.what + " is not a regular file", 0);
  std::string too_large = options.what + " is larger than the limit of " + std::to_string(options.limit) + " bytes";
  if (S_ISREG(st.st_mode) && (uint64_t)st.st_size > options.limit) return refuse(too_large, 0);

  // Devices and FIFOs have no size: read until the end or one byte past the limit.
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("cannot read " + options.what, errno);
    if (n == 0) break;
    data.append(buf, (size_t)n);
    if (data.size() > options.limit) return refuse(too_large, 0);
  }
  close(fd);
  *out = std::move(data);
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> ResolveLinks(const std::string& path, std::string* resolved) {
  std::string p = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // a file still to be made
      return FileProblem(path, "cannot examine", errno);
    }
    if (!S_ISLNK(st.st_mode)) break;
    std::string target(st.st_size > 0 ? (size_t)st.st_size + 1 : 4096, '\0');
    ssize_t n = readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return FileProblem(path, "cannot read the symbolic link", errno);
    target.resize((size_t)n);
    p = !target.empty() && target[0] == '/' ? target : Folder(p) + "/" + target;
    if (hop + 1 == kMaxLinkHops) return FileProblem(path, "cannot resolve", ELOOP);
  }
  *resolved = p;
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> IdentifyPath(const std::string& path, PathIdentity* id) {
  std::string target;
  if (auto p = ResolveLinks(path, &target)) return p;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    *id = {st.st_dev, st.st_ino, ""};
    return std::nullopt;
  }
  if (errno != ENOENT) return FileProblem(path, "cannot examine", errno);
  if (stat(Folder(target).c_str(), &st) != 0) return FileProblem(path, "cannot use the folder", errno);
  *id = {st.st_dev, st.st_ino, BaseName(target)};
  return std::nullopt;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  unlink(lock_.c_str());  // while held: whoever waits on it sees it gone
  close(fd_);             // releases the lock
}

std::optional<std::string> FileLock::Acquire(const std::string& path) {
  std::string target;
  if (auto p = ResolveLinks(path, &target)) return p;
  std::string lock = target + ".lock";
  for (;;) {
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return FileProblem(lock, "cannot open the lock file", errno);
    while (flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return FileProblem(lock, "cannot lock", e);
    }
    // The holder before removes its file before it lets go: a lock on a
    // file no longer at the path locks nothing, so it is taken again.
    struct stat held, named;
    if (fstat(fd, &held) != 0) {
      int e = errno;
      close(fd);
      return FileProblem(lock, "cannot examine the lock file", e);
    }
    if (stat(lock.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      close(fd);
      continue;
    }
    if (fd_ >= 0) {
      unlink(lock_.c_str());
      close(fd_);
    }
    fd_ = fd;
    lock_ = lock;
    return std::nullopt;
  }
}

OutputFile::~OutputFile() { Drop(); }

std::optional<std::string> OutputFile::Open(const std::string& path) {
  Drop();
  path_ = path;
  buffer_.clear();
  error_ = 0;
  if (path == "-") {
    mode_ = Mode::Stdout;
    fd_ = STDOUT_FILENO;
    return std::nullopt;
  }
  if (auto p = ResolveLinks(path, &target_)) return p;
  struct stat st;
  bool exists = stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return FileProblem(path, "cannot examine", errno);
  if (exists && S_ISDIR(st.st_mode)) return FileProblem(path, "cannot write", EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO: nothing to replace, written as it stands.
    int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return FileProblem(path, "cannot open for writing", errno);
    mode_ = Mode::InPlace;
    fd_ = fd;
    return std::nullopt;
  }
  std::string folder = Folder(target_);
  RemoveAbandonedTemps(folder, BaseName(target_));
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder + "/." + BaseName(target_) + ".XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return FileProblem(path, "cannot create a temporary file in " + folder, errno);
    // Owned from here on. Another run may have taken the file for abandoned
    // between its creation and the lock: then it is gone, and a new one is made.
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held, now;
    bool ours = locked == 0 && fstat(fd, &held) == 0 && lstat(temp.c_str(), &now) == 0 &&
                now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    if (!ours) {
      int e = locked != 0 ? errno : 0;
      close(fd);
      fd = -1;
      if (e != 0 || attempt == 100) {
        return FileProblem(path, "cannot hold a temporary file in " + folder, e);
      }
    }
  }
  // The replacement keeps the old file's permissions; a new file gets the usual ones.
  if (fchmod(fd, exists ? (st.st_mode & 07777) : NewFileMode()) != 0) {
    int e = errno;
    close(fd);
    unlink(temp.c_str());
    return FileProblem(path, "cannot set permissions of " + temp, e);
  }
  mode_ = Mode::Replace;
  fd_ = fd;
  temp_ = temp;
  return std::nullopt;
}

void OutputFile::Write(const std::string& text) {
  if (mode_ == Mode::Closed || error_ != 0) return;
  buffer_ += text;
  if (buffer_.size() >= kWriteChunk) Flush();
}

void OutputFile::Flush() {
  size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    else done += (size_t)n;
  }
  buffer_.clear();
}

std::optional<std::string> OutputFile::Commit() {
  if (mode_ == Mode::Closed) return FileProblem(path_, "not open", 0);
  std::string name = mode_ == Mode::Stdout ? std::string("standard output") : path_;
  Flush();
  int error = error_;
  std::string what = "cannot write";
  if (mode_ == Mode::Replace) {
    if (error == 0 && fsync(fd_) != 0) error = errno, what = "cannot sync";
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && error == 0) error = errno, what = "cannot close";
    if (error == 0 && rename(temp_.c_str(), target_.c_str()) != 0) error = errno, what = "cannot replace";
    if (error != 0) {
      unlink(temp_.c_str());
    } else {
      // Make the rename itself durable; a folder that cannot be synced is no error.
      int dir = open(Folder(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        fsync(dir);
        close(dir);
      }
    }
    temp_.clear();
  } else if (mode_ == Mode::InPlace) {
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && error == 0) error = errno, what = "cannot close";
  }
  mode_ = Mode::Closed;
  fd_ = -1;
  if (error != 0) return FileProblem(name, what, error);
  return std::nullopt;
}

void OutputFile::Drop() {
  if (mode_ == Mode::Replace || mode_ == Mode::InPlace) {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  temp_.clear();
  fd_ = -1;
  mode_ = Mode::Closed;
}

[[nodiscard]] std::optional<std::string> WriteWholeFile(const std::string& path, const std::string& text) {
  OutputFile out;
  if (auto p = out.Open(path)) return p;
  out.Write(text);
  return out.Commit();
}

}  // namespace sim
