// The matrix's records on their way to --json and the tally: in scenario
// order however they arrive, early ones held in memory up to a bound and in
// a temporary file beyond it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/files/file_io.h"
#include "tools/linkforge-sim/matrix.h"

namespace sim {

// How --json lays out the records, one a line. A whole matrix:
//   [
//   RECORD,
//   RECORD
//   ]
// A shard: the same list inside an object with the matrix it belongs to and
// how its run went, so that `matrix merge` can put the shards together:
//   {"matrix":{...},"records":[
//   RECORD,
//   RECORD
//   ],"run":{"jobs":J,"wall_s":S,"stopped":null}}
inline constexpr const char* kShardStart = "{\"matrix\":";
inline constexpr const char* kShardRecords = ",\"records\":[";
inline constexpr const char* kShardEnd = "],\"run\":";

// Records arrive as scenarios finish, in any order; they reach the tally
// and the --json file in the order of their position in the run. Only the
// records that came ahead of a slower one are held: in memory up to
// `memory_limit` bytes, past that in an unlinked temporary file (a boot
// that runs to its time-out while the others go on must not fill memory).
class RecordStream {
 public:
  static constexpr size_t kMemoryLimit = 64u << 20;

  // `json` may be closed (no --json); `shard_of` is null for a whole matrix.
  RecordStream(OutputFile* json, const MatrixInfo* shard_of, MatrixTally* tally, size_t memory_limit = kMemoryLimit);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // The record of the scenario at `position`, as one line of JSON (and
  // read, when the caller has it so).
  void Complete(size_t position, std::string line, const MatrixRecord* read = nullptr);
  // A stopped run: what came early is taken too, in order, the gaps left out.
  void Drain();
  // Records completed, held ones among them.
  size_t done() const { return done_; }
  size_t held() const { return pending_.size() + spilled_.size(); }
  // Ends the list. `run` is a shard's trailer.
  void End(const nlohmann::json& run);

 private:
  void Take(const std::string& line, const MatrixRecord* read = nullptr);
  void Hold(size_t position, std::string line);
  // The held record at `position`, if any, taken out of memory or the file.
  bool Release(size_t position, std::string* line);

  OutputFile* json_;
  const MatrixInfo* shard_of_;
  MatrixTally* tally_;
  size_t memory_limit_;
  size_t next_ = 0, done_ = 0;
  bool written_ = false;
  std::map<size_t, std::string> pending_;
  size_t pending_bytes_ = 0;
  int spill_fd_ = -1;
  off_t spill_end_ = 0;
  std::map<size_t, std::pair<off_t, size_t>> spilled_;  // position -> where in the file, length
};

}  // namespace sim
