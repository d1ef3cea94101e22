// An image's blocks as source lines: its debug file's line table, read once
// with llvm-dwarfdump, and the lcov tracefile.
#include "emu/image_coverage.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "emu/file_io.h"
#include "sim/files/file_io.h"

// Turns executed-block counts into per-line hit counts and writes them as lcov records.
// LineTable::Load first checks that the debug file's code matches the image, then parses the dump
// tool's text one unit at a time into address ranges in the image's RVAs, each tied to a file
// index and a line. Tracefile later looks blocks up in those ranges, so it depends on Load having
// sorted them and on file indices staying aligned with the file list. Separate helpers merge block
// counts and convert them to and from text, so that counts from several runs can be added up.
extern char** environ;

namespace emu {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxDebugFile = 256u << 20;
constexpr size_t kMaxLineTableText = 512u << 20;
constexpr uint32_t kExecutable = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

// Runs `argv` (looked up in PATH) and returns its standard output; its
// standard error is passed on. Nothing, with *problem, when it cannot run
// or does not end with status 0.
std::optional<std::string> Capture(const std::vector<std::string>& argv, std::string* problem) {
  int out[2];
  // With O_CLOEXEC the child does not keep the pipe's original descriptors after exec; the copy
  // that adddup2 makes on standard output does stay open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *problem = std::string("cannot create a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // posix_spawnp takes non-const char pointers, so they point into this copy, which has to outlive
  // the call.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the read loop would never see end of
  // file once the child exits.
  close(out[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    close(out[0]);
    *problem = argv[0] + ": cannot run it: " + std::strerror(rc);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  bool too_long = false;
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + (size_t)n > kMaxLineTableText) {
      too_long = true;
      break;
    }
    text.append(buf, (size_t)n);
  }
  close(out[0]);
  // A child stopped for too much output is killed before the wait, and it is still waited for so
  // that no zombie remains.
  if (too_long) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long) {
    *problem = argv[0] + ": more than " + std::to_string(kMaxLineTableText >> 20) + " MiB of output";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *problem = argv[0] + " " + argv.back() + ": " +
               (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : std::string("killed"));
    return std::nullopt;
  }
  return text;
}

// The first of the names that PATH has.
std::string Tool(const std::vector<std::string>& names) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::vector<std::string> folders;
  for (std::string d; std::getline(dirs, d, ':');) folders.push_back(d.empty() ? "." : d);
  // Names are the outer loop, so an earlier name in any folder beats a later name in the first
  // folder. If none is found the first name is returned, and running it then yields the error
  // message.
  for (const auto& n : names) {
    for (const auto& d : folders) {
      if (access((d + "/" + n).c_str(), X_OK) == 0) return n;
    }
  }
  return names.front();
}

// Returns what lies between the first and last quote, so ` "a.cc"` gives `a.cc`; text without two
// quotes comes back unchanged.
std::string Unquote(const std::string& s) {
  size_t a = s.find('"'), b = s.rfind('"');
  return a == std::string::npos || b <= a ? s : s.substr(a + 1, b - a - 1);
}

// The index in "name[  12]" or "name[12]:".
std::optional<uint32_t> IndexIn(const std::string& line) {
  size_t a = line.find('['), b = line.find(']');
  if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
  try {
    // stoul skips leading blanks, so "file_names[  3]:" gives 3; it throws when there is no
    // number, which becomes nullopt.
    return (uint32_t)std::stoul(line.substr(a + 1, b - a - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks at the first path component alone: linkforge/a.cc qualifies, src/linkforge/a.cc does not.
// Callers therefore have to make the path relative to the source tree first.
bool IsModulePath(const fs::path& rel) {
  auto first = rel.begin();
  return first != rel.end() && (*first == "linkforge" || *first == "imagewarden");
}

}  // namespace

// Blocks are matched by start RVA: the larger size is kept and the counts are summed. Merging size
// 20, count 2 into size 16, count 3 leaves size 20, count 5.
void AddImageBlocks(ImageBlocks* into, const ImageBlocks& from) {
  for (const auto& [rva, b] : from) {
    Cpu::Block& to = (*into)[rva];
    to.size = std::max(to.size, b.size);
    to.count += b.count;
  }
}

std::string ImageBlocksText(const ImageBlocks& blocks) {
  std::string out;
  char line[64];
  for (const auto& [rva, b] : blocks) {
    // The RVA is hex without a prefix, size and count are decimal: a block at 0x1000 of 16 bytes
    // run 3 times is "1000 16 3". AddImageBlocksText scans the same format, so the two must change
    // together.
    std::snprintf(line, sizeof line, "%x %u %llu\n", rva, b.size, (unsigned long long)b.count);
    out += line;
  }
  return out;
}

std::optional<std::string> AddImageBlocksText(const std::string& text, ImageBlocks* into) {
  std::istringstream in(text);
  std::string line;
  // Lines are gathered here first, so a malformed line leaves *into untouched; repeated RVAs
  // within the text are merged.
  ImageBlocks read;
  for (size_t n = 1; std::getline(in, line); ++n) {
    unsigned rva, size;
    unsigned long long count;
    char extra;
    // The trailing %c catches extra text: a fourth conversion makes the result 4 and the line is
    // refused. A blank line is refused too.
    if (std::sscanf(line.c_str(), "%x %u %llu %c", &rva, &size, &count, &extra) != 3) {
      return "line " + std::to_string(n) + " is not \"RVA SIZE COUNT\"";
    }
    AddImageBlocks(&read, {{rva, {size, count}}});
  }
  AddImageBlocks(into, read);
  return std::nullopt;
}

std::vector<std::string> SourceRoots(const std::string& debug_file) {
  std::error_code ec;
  std::vector<std::string> roots = {fs::current_path(ec).string()};
  fs::path dir = fs::absolute(debug_file, ec).parent_path();
  for (; !dir.empty(); dir = dir.parent_path()) {
    roots.push_back(dir.string());
    // The parent of the root path is the root itself, so without this break the loop would never
    // end.
    if (dir == dir.root_path()) break;
  }
  return roots;
}

std::optional<LineTable> LineTable::Load(const std::string& debug_file, const PeImage& image,
                                         const std::vector<std::string>& roots, std::string* problem) {
  std::vector<uint8_t> bytes;
  if (auto p = ReadWholeFile(debug_file, kMaxDebugFile, &bytes)) {
    *problem = *p + " (the image's debug file)";
    return std::nullopt;
  }
  std::string error;
  auto debug = PeImage::Parse(std::move(bytes), &error);
  if (!debug) {
    *problem = debug_file + ": not a debug file: " + error;
    return std::nullopt;
  }
  // Code of the debug file -> the image's RVA: its executable sections
  // must be the image's byte for byte, though they may sit elsewhere.
  struct Shift {
    uint32_t begin, end;  // debug file RVAs
    int64_t by;
  };
  std::vector<Shift> shifts;
  for (const PeSection& s : image.sections) {
    if (!(s.characteristics & kExecutable)) continue;
    auto d = std::find_if(debug->sections.begin(), debug->sections.end(),
                          [&](const PeSection& x) { return x.name == s.name; });
    // Compares the bytes that are both in the file and in memory, which leaves out file padding
    // and zero-filled tails.
    uint32_t size = std::min(s.virtual_size, s.raw_size);
    bool same = d != debug->sections.end() && std::min(d->virtual_size, d->raw_size) == size &&
                (uint64_t)s.raw_offset + size <= image.file.size() &&
                (uint64_t)d->raw_offset + size <= debug->file.size() &&
                std::equal(image.file.begin() + s.raw_offset, image.file.begin() + s.raw_offset + size,
                           debug->file.begin() + d->raw_offset);
    if (!same) {
      *problem = debug_file + ": not the debug file of this image (its " + s.name + " differs)";
      return std::nullopt;
    }
    // The shift may be negative: a section at 0x2000 in the debug file and 0x1000 in the image
    // gives -0x1000.
    shifts.push_back({d->virtual_address, d->virtual_address + size, (int64_t)s.virtual_address - d->virtual_address});
  }
  uint64_t debug_base = debug->image_base;

  auto text = Capture({Tool({"llvm-dwarfdump", "llvm-dwarfdump-14"}), "--debug-line", debug_file}, problem);
  if (!text) return std::nullopt;

  LineTable table;
  std::map<std::string, uint32_t> file_index;
  // One unit at a time: its folders and files, then its rows.
  std::map<uint32_t, std::string> dirs;
  std::map<uint32_t, std::optional<uint32_t>> files;  // unit's file number -> module file, or none
  std::optional<uint32_t> pending_file;
  std::string pending_name;
  std::vector<std::string> module_paths;  // relative to the source tree, by table file number
  std::vector<Range> ranges;
  struct Row {
    uint64_t address;
    uint32_t line, file;
  };
  std::optional<Row> last;  // the row in force, until the next one
  auto end_range = [&](uint64_t to) {
    if (!last || last->line == 0 || to <= last->address) return;
    auto f = files.find(last->file);
    if (f == files.end() || !f->second) return;
    uint64_t from = last->address - debug_base, till = to - debug_base;
    for (const Shift& s : shifts) {
      if (from >= s.begin && from < s.end) {
        // A row may not run past its section, since the shift holds just within it.
        till = std::min<uint64_t>(till, s.end);
        ranges.push_back({(uint32_t)(from + s.by), (uint32_t)(till + s.by), *f->second, last->line});
        return;
      }
    }
  };
  auto add_file = [&](uint32_t number, const std::string& dir, const std::string& name) {
    fs::path p = fs::path(name).is_absolute() ? fs::path(name) : fs::path(dir) / name;
    p = p.lexically_normal();
    std::optional<uint32_t> index;
    if (p.is_relative() && IsModulePath(p)) {
      // Units number their files separately, so the same path seen in several units shares one
      // table index through file_index.
      auto [it, added] = file_index.emplace(p.string(), (uint32_t)module_paths.size());
      if (added) module_paths.push_back(p.string());
      index = it->second;
    } else if (p.is_absolute()) {
      // A build that kept absolute paths: a module file under one of the roots.
      for (const auto& root : roots) {
        fs::path rel = p.lexically_relative(fs::path(root).lexically_normal());
        // A relative path starting with ".." lies outside this root, so the next root is tried.
        if (!rel.empty() && *rel.begin() != ".." && IsModulePath(rel)) {
          auto [it, added] = file_index.emplace(rel.string(), (uint32_t)module_paths.size());
          if (added) module_paths.push_back(rel.string());
          index = it->second;
          break;
        }
      }
    }
    files[number] = index;
  };
  // Registers a file entry that had no dir_index line, using its name alone; it runs when the next
  // entry, unit or row shows that the entry is over.
  auto flush_file = [&] {
    if (pending_file && !pending_name.empty()) add_file(*pending_file, "", pending_name);
    pending_file.reset();
    pending_name.clear();
  };
  std::optional<uint32_t> pending_dir_index;

  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    std::string t = line.substr(first);
    if (t.rfind("debug_line[", 0) == 0) {
      flush_file();
      // File numbers restart with each unit, so a row left open must not be closed against the
      // next unit's files.
      last.reset();
      dirs.clear();
      files.clear();
    } else if (t.rfind("include_directories[", 0) == 0) {
      if (auto i = IndexIn(t)) dirs[*i] = Unquote(t.substr(t.find('=')));
    } else if (t.rfind("file_names[", 0) == 0) {
      flush_file();
      pending_file = IndexIn(t);
      pending_dir_index.reset();
    } else if (pending_file && t.rfind("name:", 0) == 0) {
      pending_name = Unquote(t.substr(5));
    } else if (pending_file && t.rfind("dir_index:", 0) == 0) {
      uint32_t d = (uint32_t)std::strtoul(t.c_str() + 10, nullptr, 10);
      auto dir = dirs.find(d);
      add_file(*pending_file, dir == dirs.end() ? "" : dir->second, pending_name);
      pending_file.reset();
      pending_name.clear();
    } else if (t.rfind("0x", 0) == 0) {
      flush_file();
      std::istringstream row(t);
      std::string address;
      uint64_t number[3] = {0, 0, 0};
      // The columns are address, line, column and file; the column is read just to reach the file
      // number.
      row >> address >> number[0] >> number[1] >> number[2];
      if (!row) continue;
      Row r{std::strtoull(address.c_str(), nullptr, 16), (uint32_t)number[0], (uint32_t)number[2]};
      end_range(r.address);
      // An end_sequence row closes the previous range but opens none, so the gap up to the next
      // sequence is not credited to a line.
      last = t.find("end_sequence") == std::string::npos ? std::optional<Row>(r) : std::nullopt;
    }
  }
  if (module_paths.empty() || ranges.empty()) {
    *problem = debug_file + ": no line of linkforge/ or imagewarden/ in its line table";
    return std::nullopt;
  }
  // The source tree: the first root that holds the module's first file.
  std::string root = roots.empty() ? "." : roots.front();
  for (const auto& r : roots) {
    std::error_code ec;
    if (fs::exists(fs::path(r) / module_paths.front(), ec)) {
      root = r;
      table.sources_found_ = true;
      break;
    }
  }
  for (const auto& rel : module_paths) table.files_.push_back((fs::absolute(root) / rel).lexically_normal().string());
  // Tracefile's binary search needs the ranges ordered by begin.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  table.ranges_ = std::move(ranges);
  return table;
}

std::string LineTable::Tracefile(const ImageBlocks& blocks, const std::string& test_name) const {
  // Every line with code, hit or not.
  std::vector<std::map<uint32_t, uint64_t>> hits(files_.size());
  for (const Range& r : ranges_) hits[r.file].emplace(r.line, 0);
  for (const auto& [rva, b] : blocks) {
    // A block of size 0 counts as one byte, and the 64-bit sum cannot wrap near the top of the RVA
    // range.
    uint64_t end = (uint64_t)rva + std::max<uint32_t>(b.size, 1);
    // The ranges that begin before the block's end and end after its start.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), rva,
                               [](uint32_t v, const Range& r) { return v < r.begin; });
    if (it != ranges_.begin()) --it;
    // Ranges of lines in other sequences may overlap: step back over them.
    while (it != ranges_.begin() && std::prev(it)->end > rva) --it;
    std::set<std::pair<uint32_t, uint32_t>> lines;  // each line once per block
    for (; it != ranges_.end() && it->begin < end; ++it) {
      if (it->end > rva) lines.insert({it->file, it->line});
    }
    for (const auto& [file, line] : lines) hits[file][line] += b.count;
  }
  // Sorts indices instead of files_, because hits is indexed by the original file number.
  std::vector<size_t> order(files_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files_[a] < files_[b]; });
  std::string out;
  for (size_t i : order) {
    out += "TN:" + test_name + "\nSF:" + files_[i] + "\n";
    size_t hit = 0;
    for (const auto& [line, count] : hits[i]) {
      out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
      hit += count != 0;
    }
    out += "LF:" + std::to_string(hits[i].size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
  }
  return out;
}

}  // namespace emu
