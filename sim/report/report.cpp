// Text, JSON and timeline forms of a boot.
#include "sim/report/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/files/hex.h"
#include "sim/report/report_sections.h"
#include "sim/report/timeline.h"
#include "sim/report/timestamps.h"

namespace sim {

namespace {

// Turns a boot outcome into readable text (TextReport) and into a JSON object (JsonReport) without
// changing it. Both write the general parts themselves, then hand the outcome to each entry of
// ReportSections, whose functions add the link, PEG, Gen3 and sizing parts. The small Json
// functions build single keys; the matrix record uses SourceJson and HangJson as well, so their
// shape is shared. Times are held in nanoseconds and divided by 1000 on output: 1234567 ns prints
// as 1234.567 us.
std::string Us(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ns / 1000.0);
  return buf;
}

// One value prints bare and any other count in brackets: {3} gives "3", {1, 2} gives "[1, 2]" and
// an empty list gives "[]".
std::string Values(const PolicyValue& v) {
  if (v.values.size() == 1) return std::to_string(v.values[0]);
  std::string s = "[";
  for (size_t i = 0; i < v.values.size(); ++i) s += (i ? ", " : "") + std::to_string(v.values[i]);
  return s + "]";
}

// PegDataHob field by field.
std::vector<std::pair<std::string, std::string>> DecodeHob(const PegDataHobOutcome& h) {
  // A list of pairs and not a map, because the report prints the fields in the order they are
  // added here.
  std::vector<std::pair<std::string, std::string>> f;
  f.push_back({"HobType / HobLength", std::to_string(h.hob_type) + " / " + std::to_string(h.hob_length)});
  f.push_back({"Name", h.name});
  for (int i = 0; i < 3; ++i) {
    f.push_back({"EndpointId[" + std::to_string(i) + "] (D1:F" + std::to_string(i) + ")", Hex(h.endpoint_id[i], 8)});
  }
  std::string presets;
  for (int i = 0; i < 8; ++i) presets += (i ? " " : "") + std::to_string(h.bundle_preset[i]);
  f.push_back({"BundlePreset[0..7]", presets});
  f.push_back({"PresetSearchSetting", std::to_string(h.preset_search_setting)});
  f.push_back({"LinkWaitDone", std::to_string(h.link_wait_done)});
  f.push_back({"LinkDownMask", Hex(h.link_down_mask, 2)});
  f.push_back({"byte 47 (carried)", Hex(h.reserved, 2)});
  f.push_back({"S3ResumeSmiValue", Hex(h.s3_resume_smi_value, 2)});
  f.push_back({"SavedDataValid", std::to_string(h.saved_data_valid)});
  return f;
}

}  // namespace

// Built once, on the first call, and kept until the program ends, so callers may hold the
// reference. The order of the appends is the order of the sections in the text and also the order
// in which their JSON functions run.
const std::vector<ReportSection>& ReportSections() {
  static const std::vector<ReportSection> sections = [] {
    std::vector<ReportSection> s = LinkReportSections();
    for (auto& extra : PegReportSections()) s.push_back(std::move(extra));
    for (auto& extra : Gen3ReportSections()) s.push_back(std::move(extra));
    for (auto& extra : SizingReportSections()) s.push_back(std::move(extra));
    return s;
  }();
  return sections;
}

std::string TextReport(const BootOutcome& outcome, const std::string& title) {
  std::ostringstream o;
  o << "== " << title << " ==\n";
  // Said only for boot 1 of a run, the one that starts without the file; later boots of the same
  // run do not repeat it.
  if (outcome.source && outcome.source->store_new && outcome.source->boot == 1) {
    o << "store: " << outcome.source->store << ": new store (there was no file; the run creates it)\n";
  }
  // An empty status is how the outcome says that the entry never returned; abort_message then
  // gives the reason.
  if (outcome.status) {
    o << "entry status: " << StatusName(*outcome.status) << "\n";
  } else {
    o << "entry did not return: " << outcome.abort_message << "\n";
  }

  // Cold or warm: what the boot made of the last boot's SaPegData.
  const SavedDataOutcome& sd = outcome.saved_data;
  // Looked up for each state but printed only for kIgnored and kNotRead, the same two states for
  // which JsonReport writes "why".
  const char* why = Name(sd.why);
  o << "saved data: " << Name(sd.state);
  if (sd.state == SavedState::kAbsent) o << " (no SaPegData: a cold boot)";
  if (sd.state == SavedState::kUsed) o << " (the last boot's SaPegData: a warm boot)";
  if (sd.state == SavedState::kIgnored) o << " (" << why << ")";
  if (sd.state == SavedState::kNotRead) o << " (" << why << ": the variable was not read)";
  o << "\n";
  for (const auto& d : sd.detail) o << "  " << d << "\n";
  // Prints nothing for an empty list, so no heading appears without names after it.
  auto parts = [&](const char* what, const std::vector<std::string>& list) {
    if (list.empty()) return;
    o << "  " << what << ":";
    for (const auto& p : list) o << " " << p;
    o << "\n";
  };
  parts("saved parts used", sd.used_parts);
  parts("saved parts dropped", sd.dropped_parts);
  if (!sd.link_wait_skipped.empty()) {
    o << "  link wait skipped for the ports the saved mask marks down:";
    for (const auto& p : sd.link_wait_skipped) o << " " << p;
    o << "\n";
  }
  if (!sd.presets_reapplied.empty()) {
    o << "  presets re-applied without a search, bundles:";
    for (unsigned b : sd.presets_reapplied) o << " " << b;
    o << "\n";
  }
  o << "missing PPIs: ";
  if (outcome.missing_ppis.empty()) o << "(none)";
  for (size_t i = 0; i < outcome.missing_ppis.size(); ++i) o << (i ? ", " : "") << outcome.missing_ppis[i];
  o << "\n";

  // A fault whose condition the boot never reached changed nothing.
  for (bool reached : {true, false}) {
    // Each pass takes the faults of one kind from the same list. The heading waits for the first
    // match, so a kind without faults leaves no trace in the report.
    bool header = false;
    for (const auto& f : outcome.faults) {
      if (f.reached != reached) continue;
      if (!header) o << (reached ? "\nfaults applied\n" : "\nfaults not reached (the boot never met their condition)\n");
      header = true;
      o << "  " << f.name << (f.arg.empty() ? "" : "=" + f.arg) << ": " << f.what << "\n";
    }
  }

  o << "\nphases (virtual time, us)            start          end     duration  accesses  status\n";
  for (const auto& p : outcome.phases) {
    char line[200];
    // The widths line up with the heading printed above the loop, so change both together. The
    // time columns are strings because Us has already formatted them.
    std::snprintf(line, sizeof line, "  %-28s %12s %12s %12s  %8zu  %s\n", p.name.c_str(), Us(p.start_ns).c_str(),
                  Us(p.end_ns).c_str(), Us(p.end_ns - p.start_ns).c_str(), p.accesses,
                  p.status ? StatusName(*p.status).c_str() : "-");
    o << line;
  }
  o << "  stall total: " << outcome.stall_us_total << " us; boot ends at " << Us(outcome.end_ns) << " us\n";

  // The table boot-time tools print: each timestamp, absolute and since the one before.
  o << "\ntimestamps (virtual clock)\n   id  description" << std::string(32, ' ') << "absolute us     delta us\n";
  // The first delta is measured from 0 and so equals the absolute time. `previous` is capped at
  // the current time because the subtraction is unsigned: with 5000 before and 4000 now the delta
  // is 0 and does not wrap to a huge number.
  uint64_t previous = 0;
  for (const auto& t : StableTimestamps(outcome)) {
    char line[200];
    std::snprintf(line, sizeof line, "  %3u  %-42s %12s %12s\n", t.id, t.description.c_str(), Us(t.time_ns).c_str(),
                  Us(t.time_ns - std::min(previous, t.time_ns)).c_str());
    o << line;
    previous = t.time_ns;
  }
  o << "  total: " << Us(outcome.end_ns) << " us\n";

  // A section that returns no text loses its title too, as the PEG section does for a boot without
  // a PEG outcome.
  for (const auto& s : ReportSections()) {
    std::string text = s.text(outcome);
    if (!text.empty()) o << "\n" << s.title << "\n" << text;
  }

  o << "\npolicy fields written back\n";
  bool any = false;
  const auto& before = outcome.policy_before;
  const auto& after = outcome.policy_after;
  // Fields are paired by position, not by name, so both lists have to hold the same fields in the
  // same order. The loop ends at the shorter list, which covers a policy that is missing on one
  // side.
  for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
    if (after[i].values != before[i].values) {
      o << "  " << after[i].name << ": " << Values(before[i]) << " -> " << Values(after[i]) << "\n";
      any = true;
    }
  }
  // Keeps two silent results apart: no policy to compare, and a policy in which no compared field
  // changed.
  if (after.empty()) o << "  (no policy installed)\n";
  else if (!any) o << "  (none changed)\n";

  o << "\nPegDataHob\n";
  if (outcome.peg_data_hob) {
    for (const auto& [k, v] : DecodeHob(*outcome.peg_data_hob)) o << "  " << k << ": " << v << "\n";
  } else {
    // The reason is added only when the outcome holds one; otherwise the line just says that the
    // HOB was not created.
    o << "  (not created this boot" << (sd.hob_missing ? ": " + std::string(Name(*sd.hob_missing)) + " - " + sd.hob_missing_text : "")
      << ")\n";
  }
  const auto& sa = outcome.sa_peg_data;
  o << "SaPegData after the boot: " << (sa ? HexBytes(sa->data(), sa->size()) : std::string("(absent)")) << "\n";

  o << "\ncallbacks\n";
  for (const auto& [name, writes] : outcome.callback_writes) {
    o << "  " << name << ": " << writes.size() << " writes\n";
    for (const auto& w : writes) o << "    " << w << "\n";
  }
  // The counts printed above are of the writes held in the lists, so the ones left out are in none
  // of them and get this line.
  if (outcome.callback_writes_left_out) {
    o << "  (" << outcome.callback_writes_left_out << " more writes not listed)\n";
  }
  if (outcome.callback_writes.empty()) o << "  (none ran)\n";

  if (!outcome.software_smis.empty()) {
    o << "software SMIs raised:";
    for (auto v : outcome.software_smis) o << " " << Hex(v, 2);
    o << "\n";
  }
  if (outcome.halt) {
    o << "\nHALT: POST 0x80 =";
    for (auto v : outcome.halt->post80) o << " " << Hex(v);
    o << ", 0x84 =";
    for (auto v : outcome.halt->post84) o << " " << Hex(v);
    o << "\n";
  }
  if (!outcome.hangs.empty()) o << "\n";
  for (const auto& h : outcome.hangs) {
    o << "HANG: poll stuck at " << h.where << " (" << Hex(h.address, 8) << ") after " << h.reads << " reads\n";
  }
  // The HANG lines share one blank line before them. With stuck polls listed it is already out, so
  // the limit adds its own only when there are none.
  if (outcome.limit) o << (outcome.hangs.empty() ? "\n" : "") << "HANG: " << outcome.limit->message << "\n";
  if (outcome.fault) o << "\nFAULT: " << outcome.fault->message << " (in " << outcome.fault->phase << ")\n";
  return o.str();
}

// The single fault the boot recorded, unlike FaultsJson, which lists outcome.faults. The keys
// match BootFaultJson of the matrix record, so a change here has to be made there as well to keep
// the two forms alike.
nlohmann::json FaultJson(const BootOutcome& o) {
  if (!o.fault) return nullptr;
  const BootFault& f = *o.fault;
  return {{"access", f.access.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.access)},
          {"address", f.address ? nlohmann::json(*f.address) : nlohmann::json(nullptr)},
          {"width", f.width ? nlohmann::json(f.width) : nlohmann::json(nullptr)},
          {"phase", f.phase},
          {"message", f.message}};
}

// "build" is derived: no image means "host". The new-store flag is nested with the path, so a
// source without a store has null there and the flag is not written. FromJson reads this shape
// back.
nlohmann::json SourceJson(const BootSource& s) {
  return {{"board", s.board},
          {"sets", s.sets},
          {"faults", s.faults},
          {"build", s.image.empty() ? "host" : "image"},
          {"image", s.image.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.image)},
          {"boots", s.boots},
          {"boot", s.boot},
          {"store", s.store.empty() ? nlohmann::json(nullptr) : nlohmann::json({{"path", s.store}, {"new", s.store_new}})},
          {"tool", s.tool}};
}

nlohmann::json HaltJson(const BootOutcome& o) {
  if (!o.halt) return nullptr;
  return {{"post80", o.halt->post80}, {"post84", o.halt->post84}};
}

// No key named "limit" may be added here: FromJson takes its presence as the sign that a hang is a
// run limit and not a stuck poll.
nlohmann::json HangJson(const StuckPoll& h) { return {{"where", h.where}, {"address", h.address}, {"reads", h.reads}}; }

nlohmann::json EndingHangJson(const BootOutcome& o) {
  // What ended the boot: a bound of the run, else the first stuck poll.
  if (o.limit) {
    const BootLimit& l = *o.limit;
    return {{"limit", l.limit},
            {"value", l.value},
            {"where", l.where},
            {"address", l.address ? nlohmann::json(*l.address) : nlohmann::json(nullptr)},
            {"message", l.message}};
  }
  return o.hang() ? HangJson(*o.hang()) : nlohmann::json(nullptr);
}

nlohmann::json HangsJson(const BootOutcome& o) {
  nlohmann::json hangs = nlohmann::json::array();
  for (const auto& h : o.hangs) hangs.push_back(HangJson(h));
  return hangs;
}

// Keeps reached and unreached faults in one list in the order of the outcome, told apart by the
// flag; the text form splits them under two headings.
nlohmann::json FaultsJson(const BootOutcome& o) {
  nlohmann::json faults = nlohmann::json::array();
  for (const auto& f : o.faults) {
    faults.push_back({{"name", f.name}, {"arg", f.arg}, {"what", f.what}, {"reached", f.reached}});
  }
  return faults;
}

nlohmann::json JsonReport(const BootOutcome& o) {
  nlohmann::json j;
  j["status"] = o.status ? nlohmann::json(StatusName(*o.status)) : nlohmann::json(nullptr);
  // Starts as an object so that a boot without a policy gives {} and not null. A field with one
  // value is a plain number and any other an array, so a reader has to accept both forms.
  nlohmann::json policy = nlohmann::json::object();
  for (const auto& v : o.policy_after) {
    policy[v.name] = v.values.size() == 1 ? nlohmann::json(v.values[0]) : nlohmann::json(v.values);
  }
  j["policy"] = policy;
  // The HOB goes out as the hex of its whole bytes, while the text report decodes it field by
  // field.
  j["peg_data_hob"] = o.peg_data_hob ? nlohmann::json(HexBytes(o.peg_data_hob->bytes.data(), o.peg_data_hob->bytes.size()))
                                     : nlohmann::json(nullptr);
  j["sa_peg_data"] = o.sa_peg_data ? nlohmann::json(HexBytes(o.sa_peg_data->data(), o.sa_peg_data->size()))
                                   : nlohmann::json(nullptr);
  j["stall_us_total"] = o.stall_us_total;
  nlohmann::json phases = nlohmann::json::array();
  for (const auto& p : o.phases) {
    // Start and end are given as fractions of microseconds, 1500 ns as 1.5. The duration that the
    // text table shows is left for the reader to compute.
    phases.push_back({{"name", p.name},
                      {"start_us", p.start_ns / 1000.0},
                      {"end_us", p.end_ns / 1000.0},
                      {"accesses", p.accesses},
                      {"status", p.status ? nlohmann::json(StatusName(*p.status)) : nlohmann::json(nullptr)}});
  }
  j["phases"] = phases;
  j["end_us"] = o.end_ns / 1000.0;
  j["halt"] = HaltJson(o);
  j["hang"] = EndingHangJson(o);
  j["hangs"] = HangsJson(o);
  j["software_smis"] = o.software_smis;
  j["faults"] = FaultsJson(o);
  j["fault"] = FaultJson(o);
  j["schema"] = kReportSchema;
  j["source"] = o.source ? SourceJson(*o.source) : nlohmann::json(nullptr);
  nlohmann::json saved = {{"state", Name(o.saved_data.state)},
                          {"reused", {{"link_wait_skipped", o.saved_data.link_wait_skipped},
                                      {"presets_reapplied", o.saved_data.presets_reapplied}}}};
  // In the other states the key is absent and not null, so a reader has to test for it.
  if (o.saved_data.state == SavedState::kIgnored || o.saved_data.state == SavedState::kNotRead) {
    saved["why"] = Name(o.saved_data.why);
  }
  saved["detail"] = o.saved_data.detail;
  saved["used_parts"] = o.saved_data.used_parts;
  saved["dropped_parts"] = o.saved_data.dropped_parts;
  saved["short_by"] = o.saved_data.short_by ? nlohmann::json(*o.saved_data.short_by) : nlohmann::json(nullptr);
  saved["hob_missing"] = WordOrNull(o.saved_data.hob_missing);
  saved["hob_missing_text"] =
      o.saved_data.hob_missing_text.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.saved_data.hob_missing_text);
  j["saved_data"] = saved;
  j["missing_ppis"] = o.missing_ppis;
  nlohmann::json stamps = nlohmann::json::array();
  for (const auto& t : StableTimestamps(o)) {
    stamps.push_back({{"id", t.id}, {"description", t.description}, {"us", t.time_ns / 1000.0}});
  }
  j["timestamps"] = stamps;
  // The sections write straight into the top level of j, such as "dmi" and "peg". They run last,
  // so a section key with the name of one set above would replace it; names must stay unique
  // across sections.
  for (const auto& s : ReportSections()) s.json(o, j);
  return j;
}

}  // namespace sim
