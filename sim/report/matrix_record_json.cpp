// The matrix record written and read in its one form.
#include "sim/report/matrix_record_json.h"

#include <cstdint>
#include <limits>

#include "sim/report/report.h"

namespace sim {

namespace {

// A whole number 0..max, however the JSON holds it (parsed text gives
// unsigned, values built in code signed).
bool AsUnsigned(const nlohmann::json& v, uint64_t max, uint64_t* out) {
  // nlohmann's is_number_integer is true for unsigned values as well, so the unsigned test has to
  // come first: a value above INT64_MAX read as int64_t would turn negative and be refused.
  if (v.is_number_unsigned()) *out = v.get<uint64_t>();
  else if (v.is_number_integer() && v.get<int64_t>() >= 0) *out = (uint64_t)v.get<int64_t>();
  else return false;
  // *out is already written when the range check fails, so it may be used only after a true
  // result: with max 255, an input of 256 leaves 256 in *out and returns false.
  return *out <= max;
}

// Keeps the key in the record when there is no value. Reader::Get treats null like a missing key,
// so an empty optional is still empty after a write and a read.
template <typename T>
nlohmann::json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The "limit" key written here is what FromJson looks for to tell a run limit from a stuck poll,
// as both are stored under "hang".
nlohmann::json LimitJson(const BootLimit& l) {
  return {{"limit", l.limit}, {"value", l.value}, {"where", l.where}, {"address", OrNull(l.address)},
          {"message", l.message}};
}

// An empty access and a zero width become null. On reading back, null is skipped and the field
// keeps the default that BootFault gives it.
nlohmann::json BootFaultJson(const BootFault& f) {
  return {{"access", f.access.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.access)},
          {"address", OrNull(f.address)},
          {"width", f.width ? nlohmann::json(f.width) : nlohmann::json(nullptr)},
          {"phase", f.phase},
          {"message", f.message}};
}

// Reads `key` of `j` (absent and null leave *out as it is) with checks of
// its type; the first problem is kept.
class Reader {
 public:
  const std::string& problem() const { return problem_; }
  // Tells whether anything read so far was wrong. The read methods' own results answer another
  // question, whether a value was stored: an absent key gives false there and still leaves ok()
  // true.
  bool ok() const { return problem_.empty(); }

  // The pointer refers into `o` and must not outlive it. A value that is no object gives nullptr
  // without recording a problem, so a caller that needs an object has to check that itself, as
  // Poll does.
  const nlohmann::json* Get(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  }
  bool Fail(const std::string& where, const char* expected) {
    // Later problems are usually less telling than the first, so they do not replace it. The
    // result is false in both cases, which lets callers write "return Fail(...)".
    if (problem_.empty()) problem_ = where + ": expected " + expected;
    return false;
  }
  // False means either that the key is absent or null, or that it has the wrong type; only the
  // second records a problem. `at` is the path put before the key in the message, such as
  // "source.".
  bool String(const nlohmann::json& o, const char* key, std::string* out, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    if (!v) return false;
    if (!v->is_string()) return Fail(at + key, "text");
    *out = v->get<std::string>();
    return true;
  }
  bool Strings(const nlohmann::json& o, const char* key, std::vector<std::string>* out, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    if (!v) return false;
    if (!v->is_array()) return Fail(at + key, "a list of text");
    // Replaces what was there instead of adding to it. A bad element further on leaves the earlier
    // ones in *out, but the recorded problem makes FromJson refuse the whole record.
    out->clear();
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(at + key, "a list of text");
      out->push_back(e.get<std::string>());
    }
    return true;
  }
  template <typename U>
  bool Unsigned(const nlohmann::json& o, const char* key, U* out, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    if (!v) return false;
    uint64_t n = 0;
    // The bound comes from the target type, so the cast below cannot cut the value: for an 8-bit
    // target, 300 is reported as a problem and not stored as 44.
    if (!AsUnsigned(*v, (uint64_t)std::numeric_limits<U>::max(), &n)) return Fail(at + key, "an unsigned integer");
    *out = (U)n;
    return true;
  }
  bool Integer(const nlohmann::json& o, const char* key, int* out, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    if (!v) return false;
    // A JSON number with a fraction part is no integer to nlohmann, so 2.0 is refused here even
    // though its value is whole.
    if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX) {
      return Fail(at + key, "an integer");
    }
    *out = v->get<int>();
    return true;
  }
  bool Number(const nlohmann::json& o, const char* key, double* out, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    if (!v) return false;
    // Integers pass this test too: a time written as 5 is read as 5.0.
    if (!v->is_number()) return Fail(at + key, "a number");
    *out = v->get<double>();
    return true;
  }
  bool Bool(const nlohmann::json& o, const char* key, bool* out, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    if (!v) return false;
    if (!v->is_boolean()) return Fail(at + key, "true or false");
    *out = v->get<bool>();
    return true;
  }
  // An object or a list at `key`, else nothing (a problem when it is another type).
  const nlohmann::json* Object(const nlohmann::json& o, const char* key, const std::string& at = "") {
    const nlohmann::json* v = Get(o, key);
    // Both an absent key and a wrong type return nullptr, so callers simply skip the part; the
    // wrong type comes to light at the ok() check that ends FromJson.
    if (v && !v->is_object()) {
      Fail(at + key, "an object");
      return nullptr;
    }
    return v;
  }
  const nlohmann::json* List(const nlohmann::json& o, const char* key) {
    const nlohmann::json* v = Get(o, key);
    if (v && !v->is_array()) {
      Fail(key, "a list");
      return nullptr;
    }
    return v;
  }

  StuckPoll Poll(const nlohmann::json& o, const std::string& at) {
    StuckPoll p;
    // No early return is needed: the reads below find nothing in a value that is no object, and p
    // keeps its defaults. `at` also becomes the path of the fields, so a bad count under "hang" is
    // reported as "hang.reads".
    if (!o.is_object()) Fail(at, "an object");
    String(o, "where", &p.where, at + ".");
    Unsigned(o, "address", &p.address, at + ".");
    Unsigned(o, "reads", &p.reads, at + ".");
    return p;
  }

 private:
  std::string problem_;
};

}  // namespace

// FromJson is the reverse of this, so a key renamed or retyped here has to change there too.
// nlohmann::json sorts object keys by name, so the order of the entries below does not set the
// order in the output.
nlohmann::json ToJson(const MatrixRecord& r) {
  nlohmann::json phases = nlohmann::json::array(), hangs = nlohmann::json::array(), faults = nlohmann::json::array();
  for (const auto& p : r.phases) phases.push_back({{"name", p.name}, {"us", p.us}});
  for (const auto& h : r.hangs) hangs.push_back(HangJson(h));
  for (const auto& f : r.faults) faults.push_back({{"name", f.name}, {"arg", f.arg}, {"what", f.what}, {"reached", f.reached}});
  // "hang" holds one of two shapes: the limit when there is one, else the stuck poll, else null.
  // With both set, the poll is not written under this key.
  nlohmann::json j = {
      {"board", r.board},
      {"sets", r.sets},
      {"boots", r.boots},
      {"command", r.command},
      {"schema", kReportSchema},
      {"source", r.source ? SourceJson(*r.source) : nlohmann::json(nullptr)},
      {"exit", OrNull(r.exit)},
      {"outcome", OutcomeName(r.outcome)},
      {"status", OrNull(r.status)},
      {"halt", r.halt ? nlohmann::json({{"post80", r.halt->post80}, {"post84", r.halt->post84}}) : nlohmann::json(nullptr)},
      {"hang", r.limit ? LimitJson(*r.limit) : r.hang ? HangJson(*r.hang) : nlohmann::json(nullptr)},
      {"hangs", hangs},
      {"fault", r.fault ? BootFaultJson(*r.fault) : nlohmann::json(nullptr)},
      {"faults", faults},
      {"virtual_us", OrNull(r.virtual_us)},
      {"host_us", OrNull(r.host_us)},
      {"phases", phases},
  };
  // Added only when set. FromJson treats the missing key like null and leaves r.error empty.
  if (r.error) j["error"] = *r.error;
  return j;
}

// Problems surface in two ways. Type errors are collected in `in` and checked once at the end,
// while a bad exit or outcome refuses at once and so hides a type error recorded before it.
// *problem is written only on refusal, and must point to a string then.
std::optional<MatrixRecord> FromJson(const nlohmann::json& j, std::string* problem) {
  auto refuse = [&](const std::string& why) -> std::optional<MatrixRecord> {
    *problem = why;
    return std::nullopt;
  };
  if (!j.is_object()) return refuse("not an object");
  Reader in;
  MatrixRecord r;
  in.String(j, "board", &r.board);
  in.Strings(j, "sets", &r.sets);
  in.Integer(j, "boots", &r.boots);
  in.String(j, "command", &r.command);
  // The "build" key that SourceJson writes is not read, since it follows from whether the image is
  // empty. A null or absent source leaves r.source unset.
  if (const nlohmann::json* s = in.Object(j, "source")) {
    BootSource src;
    in.String(*s, "board", &src.board, "source.");
    in.Strings(*s, "sets", &src.sets, "source.");
    in.Strings(*s, "faults", &src.faults, "source.");
    in.String(*s, "image", &src.image, "source.");
    in.Integer(*s, "boots", &src.boots, "source.");
    in.Integer(*s, "boot", &src.boot, "source.");
    if (const nlohmann::json* store = in.Object(*s, "store", "source.")) {
      in.String(*store, "path", &src.store, "source.store.");
      in.Bool(*store, "new", &src.store_new, "source.store.");
    }
    in.String(*s, "tool", &src.tool, "source.");
    r.source = src;
  }
  int exit = 0;
  if (in.Integer(j, "exit", &exit)) {
    // Only 0, 1 and 2 are accepted. An absent or null exit does not get here and leaves r.exit
    // empty.
    if (exit < 0 || exit > 2) return refuse("exit " + std::to_string(exit) + " is none a boot has");
    r.exit = exit;
  }
  // Read with Get and not String, because this key is required: absent, null and wrong type all
  // have to end in the same refusal.
  const nlohmann::json* outcome = in.Get(j, "outcome");
  if (!outcome || !outcome->is_string()) return refuse("no outcome");
  auto named = OutcomeNamed(outcome->get<std::string>());
  if (!named) return refuse("outcome \"" + outcome->get<std::string>() + "\" is none a run has");
  r.outcome = *named;
  // Shared by status and error. It is copied only after a true result, so an absent error cannot
  // pick up the status text.
  std::string text;
  if (in.String(j, "status", &text)) r.status = text;
  if (const nlohmann::json* h = in.Object(j, "halt")) {
    HaltOutcome halt;
    // Pairs each key with the list it fills, so that both go through the same steps. An empty
    // "halt" object still sets r.halt, because the object itself says that the boot halted.
    for (auto [key, codes] : {std::pair{"post80", &halt.post80}, {"post84", &halt.post84}}) {
      const nlohmann::json* list = in.Get(*h, key);
      if (!list) continue;
      // One code alone is a list of one.
      uint64_t code = 0;
      if (AsUnsigned(*list, UINT32_MAX, &code)) {
        codes->push_back((uint32_t)code);
        continue;
      }
      if (!list->is_array()) {
        in.Fail(std::string("halt.") + key, "a list of POST codes");
        continue;
      }
      for (const auto& c : *list) {
        // The bound makes the cast to uint32_t lossless. The first bad element ends this list, and
        // the recorded problem later refuses the record.
        if (!AsUnsigned(c, UINT32_MAX, &code)) {
          in.Fail(std::string("halt.") + key, "a list of POST codes");
          break;
        }
        codes->push_back((uint32_t)code);
      }
    }
    r.halt = halt;
  }
  if (const nlohmann::json* h = in.Object(j, "hang")) {
    // The presence of the key decides, even if its value is null. LimitJson writes it in each
    // record of a limit and HangJson has no such key.
    if (h->contains("limit")) {
      BootLimit l;
      in.String(*h, "limit", &l.limit, "hang.");
      in.Unsigned(*h, "value", &l.value, "hang.");
      in.String(*h, "where", &l.where, "hang.");
      uint64_t address = 0;
      // l.address is optional, so it is set only when a number was read; reading through a local
      // keeps "no address" apart from address 0.
      if (in.Unsigned(*h, "address", &address, "hang.")) l.address = address;
      in.String(*h, "message", &l.message, "hang.");
      r.limit = l;
    } else {
      r.hang = in.Poll(*h, "hang");
    }
  }
  if (const nlohmann::json* hangs = in.List(j, "hangs")) {
    // All elements share the path "hangs", so a problem names the field but not which element had
    // it.
    for (const auto& h : *hangs) r.hangs.push_back(in.Poll(h, "hangs"));
  }
  if (const nlohmann::json* f = in.Object(j, "fault")) {
    BootFault fault;
    in.String(*f, "access", &fault.access, "fault.");
    uint64_t address = 0;
    if (in.Unsigned(*f, "address", &address, "fault.")) fault.address = address;
    in.Unsigned(*f, "width", &fault.width, "fault.");
    in.String(*f, "phase", &fault.phase, "fault.");
    in.String(*f, "message", &fault.message, "fault.");
    r.fault = fault;
  }
  if (const nlohmann::json* faults = in.List(j, "faults")) {
    for (const auto& f : *faults) {
      MatrixRecord::Fault fault;
      // Reading goes on after this: the calls below find no keys, and the blank fault that is
      // added is dropped with the refused record.
      if (!f.is_object()) in.Fail("faults", "a list of objects");
      in.String(f, "name", &fault.name, "faults.");
      in.String(f, "arg", &fault.arg, "faults.");
      in.String(f, "what", &fault.what, "faults.");
      in.Bool(f, "reached", &fault.reached, "faults.");
      r.faults.push_back(fault);
    }
  }
  if (in.String(j, "error", &text)) r.error = text;
  double us = 0;
  if (in.Number(j, "virtual_us", &us)) r.virtual_us = us;
  if (in.Number(j, "host_us", &us)) r.host_us = us;
  if (const nlohmann::json* phases = in.List(j, "phases")) {
    for (const auto& p : *phases) {
      MatrixRecord::Phase phase;
      // A phase is counted by its name and time: both are needed.
      if (!in.String(p, "name", &phase.name, "phases.") && in.ok()) in.Fail("phases.name", "text");
      if (!in.Number(p, "us", &phase.us, "phases.") && in.ok()) in.Fail("phases.us", "a number");
      r.phases.push_back(phase);
    }
  }
  // The one place where collected problems take effect. Until here r may be half filled, so
  // nothing before this line may hand it out.
  if (!in.ok()) return refuse(in.problem());
  return r;
}

}  // namespace sim
