// Records in scenario order, early ones held in memory or a temporary file.
#include "tools/linkforge-sim/matrix_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sim {

// Writes the opening of the list, which End closes, so a stream needs End once after its last
// Complete, or after Drain if the run stopped. Complete sends a record to Take at once when its
// turn has come and otherwise to Hold; Release brings it back later. With the JSON file closed,
// records still reach the tally.
RecordStream::RecordStream(OutputFile* json, const MatrixInfo* shard_of, MatrixTally* tally, size_t memory_limit)
    : json_(json), shard_of_(shard_of), tally_(tally), memory_limit_(memory_limit) {
  if (!json_->is_open()) return;
  if (shard_of_) json_->Write(kShardStart + MatrixInfoJson(*shard_of_).dump() + kShardRecords + "\n");
  else json_->Write("[\n");
}

RecordStream::~RecordStream() {
  if (spill_fd_ >= 0) close(spill_fd_);
}

// Arrivals 2, 0, 1 go so: 2 is held, 0 is taken and next_ becomes 1, then 1 is taken and the loop
// releases 2, leaving next_ at 3. A held record loses `read`, so Take parses its line again.
void RecordStream::Complete(size_t position, std::string line, const MatrixRecord* read) {
  ++done_;
  if (position != next_) {
    Hold(position, std::move(line));
    return;
  }
  Take(line, read);
  for (++next_; Release(next_, &line); ++next_) Take(line);
}

void RecordStream::Drain() {
  // Both stores in position order, merged.
  while (!pending_.empty() || !spilled_.empty()) {
    // SIZE_MAX stands for an empty store, so the other store's first position wins.
    size_t a = pending_.empty() ? SIZE_MAX : pending_.begin()->first;
    size_t b = spilled_.empty() ? SIZE_MAX : spilled_.begin()->first;
    std::string line;
    if (Release(std::min(a, b), &line)) Take(line);
  }
}

void RecordStream::End(const nlohmann::json& run) {
  if (!json_->is_open()) return;
  // Take leaves the last record without a newline; an empty list needs none.
  std::string close = written_ ? "\n" : "";
  if (shard_of_) json_->Write(close + kShardEnd + run.dump() + "}\n");
  else json_->Write(close + "]\n");
}

void RecordStream::Take(const std::string& line, const MatrixRecord* read) {
  if (read) tally_->Add(*read);
  else tally_->Add(nlohmann::json::parse(line, nullptr, false));
  if (json_->is_open()) {
    json_->Write((written_ ? ",\n" : "") + line);
    written_ = true;
  }
}

void RecordStream::Hold(size_t position, std::string line) {
  // A short line may still fit after a longer one was spilled, so neither store holds only the
  // earlier positions.
  if (pending_bytes_ + line.size() > memory_limit_) {
    if (spill_fd_ < 0) {
      // Unlinked at once: nothing is left behind, however the run ends.
      const char* dir = std::getenv("TMPDIR");
      std::string name = std::string(dir && *dir ? dir : "/tmp") + "/linkforge-matrix-XXXXXX";
      spill_fd_ = mkostemp(name.data(), O_CLOEXEC);
      if (spill_fd_ >= 0) unlink(name.c_str());
    }
    size_t off = 0;
    while (spill_fd_ >= 0 && off < line.size()) {
      ssize_t n = pwrite(spill_fd_, line.data() + off, line.size() - off, spill_end_ + (off_t)off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += (size_t)n;
    }
    // spill_end_ moves only past a complete record; the next one overwrites a partial write.
    if (off == line.size()) {
      spilled_.emplace(position, std::pair{spill_end_, line.size()});
      spill_end_ += (off_t)line.size();
      return;
    }
    // No room in the file: memory it is, rather than a lost record.
  }
  // This fallback may exceed memory_limit_.
  pending_bytes_ += line.size();
  pending_.emplace(position, std::move(line));
}

bool RecordStream::Release(size_t position, std::string* line) {
  if (auto p = pending_.find(position); p != pending_.end()) {
    *line = std::move(p->second);
    // Counted from `line`, since the map's string has been moved from.
    pending_bytes_ -= line->size();
    pending_.erase(p);
    return true;
  }
  auto s = spilled_.find(position);
  if (s == spilled_.end()) return false;
  line->assign(s->second.second, '\0');
  size_t off = 0;
  while (off < line->size()) {
    ssize_t n = pread(spill_fd_, line->data() + off, line->size() - off, s->second.first + (off_t)off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += (size_t)n;
  }
  // Erased only after the read, which uses its offset; the file space is not reused.
  spilled_.erase(s);
  // A record the file could not give back is said so, not dropped.
  if (off != line->size()) *line = ToJson(LostRecord(MatrixOutcome::kCrashed, "its record was lost from the temporary file", 0)).dump();
  // True even for a lost record, so the order moves on past it.
  return true;
}

}  // namespace sim
