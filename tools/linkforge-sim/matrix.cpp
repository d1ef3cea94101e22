// Axes, scenarios, one scenario's record and the matrix summary.
#include "tools/linkforge-sim/matrix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "sim/boot/boot.h"
#include "sim/hw/hex.h"
#include "sim/report/report.h"

namespace sim {

namespace {

constexpr size_t kMaxRangeValues = 100000;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Values split on commas outside brackets, braces and quotes.
std::vector<std::string> SplitValues(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(Trim(cur));
  return out;
}

// A decimal or 0x-hex integer, nothing else.
std::optional<long long> ParseInteger(const std::string& t, bool* hex) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  *hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  size_t start = *hex ? 2 : (t[0] == '-' ? 1 : 0);
  if (start >= t.size()) return std::nullopt;
  for (size_t i = start; i < t.size(); ++i) {
    if (*hex ? !std::isxdigit((unsigned char)t[i]) : !std::isdigit((unsigned char)t[i])) return std::nullopt;
  }
  return std::stoll(t, nullptr, *hex ? 16 : 10);
}

bool BareKeyPart(const std::string& part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!std::isalnum((unsigned char)c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string ShellQuote(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    if (!std::isalnum((unsigned char)c) && std::string("_./=:+,-@%").find(c) == std::string::npos) plain = false;
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string CanonicalKey(const std::string& key) {
  std::string problem;
  std::vector<std::string> parts = SplitKeyPath(key, &problem);
  if (parts.empty()) return key;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += i ? "." : "";
    out += BareKeyPart(parts[i]) ? parts[i] : "\"" + parts[i] + "\"";
  }
  return out;
}

std::optional<Axis> ParseAxis(const std::string& text, std::string* problem) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || Trim(text.substr(0, eq)).empty()) {
    *problem = "--axis " + text + ": expected KEY=V1,V2,...";
    return std::nullopt;
  }
  Axis axis;
  axis.key = Trim(text.substr(0, eq));
  std::string key_problem;
  if (axis.key != kBootsAxis && SplitKeyPath(axis.key, &key_problem).empty()) {
    *problem = "--axis " + axis.key + ": " + key_problem;
    return std::nullopt;
  }
  for (const std::string& v : SplitValues(text.substr(eq + 1))) {
    if (v.empty()) {
      *problem = "--axis " + axis.key + ": an empty value";
      return std::nullopt;
    }
    size_t dots = v.find("..");
    bool hex_a = false, hex_b = false;
    std::optional<long long> a, b;
    if (dots != std::string::npos && v.front() != '"' && v.front() != '\'' && v.front() != '[') {
      a = ParseInteger(v.substr(0, dots), &hex_a);
      b = ParseInteger(v.substr(dots + 2), &hex_b);
      if (!a || !b || *b < *a || (unsigned long long)(*b - *a) >= kMaxRangeValues) {
        *problem = "--axis " + axis.key + ": " + v + " is not a range A..B of at most " +
                   std::to_string(kMaxRangeValues) + " integers";
        return std::nullopt;
      }
      for (long long i = *a; i <= *b; ++i) axis.values.push_back(hex_a ? Hex((uint64_t)i, 0) : std::to_string(i));
      continue;
    }
    axis.values.push_back(v);
  }
  if (axis.key == kBootsAxis) {
    for (const auto& v : axis.values) {
      bool hex;
      auto n = ParseInteger(v, &hex);
      if (!n || *n < 1 || *n > 1000) {
        *problem = "--axis boots: " + v + " is not a number of boots 1..1000";
        return std::nullopt;
      }
    }
  }
  return axis;
}

std::vector<Axis> DefaultAxes(const Board& probe) {
  std::vector<Axis> axes;
  axes.push_back({"cpu.device_id", {"older", "newer"}, true});
  axes.push_back({"cpu.stepping", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}});
  // PegLaneConfig: the PEG key once the loader knows it, else the register.
  bool peg_key = true;
  try {
    Board b = probe;
    b.Set("peg.lane_config=3");
  } catch (const BoardError&) {
    peg_key = false;
  }
  if (peg_key) {
    axes.push_back({"peg.lane_config", {"0", "1", "2", "3"}});
  } else {
    axes.push_back({"registers.\"00:01.0+0x504\"", {"0x00000000", "0x00010000", "0x00020000", "0x00030000"}});
  }
  Axis revision{"policy.Revision", {}};
  for (int r = 19; r <= 28; ++r) revision.values.push_back(std::to_string(r));
  axes.push_back(revision);
  axes.push_back({kBootsAxis, {"1", "2"}});
  return axes;
}

std::vector<Axis> MergeAxes(std::vector<Axis> defaults, const std::vector<Axis>& given) {
  for (const Axis& g : given) {
    auto same = std::find_if(defaults.begin(), defaults.end(),
                             [&](const Axis& d) { return CanonicalKey(d.key) == CanonicalKey(g.key); });
    if (same != defaults.end()) *same = g;
    else defaults.push_back(g);
  }
  return defaults;
}

size_t ScenarioCount(size_t boards, const std::vector<Axis>& axes) {
  size_t n = boards;
  for (const Axis& a : axes) {
    if (a.values.empty()) return 0;
    if (n > SIZE_MAX / a.values.size()) return SIZE_MAX;
    n *= a.values.size();
  }
  return n;
}

std::vector<Scenario> ExpandScenarios(const std::vector<uint16_t>& device_ids, const std::vector<Axis>& axes) {
  std::vector<Scenario> out;
  for (size_t board = 0; board < device_ids.size(); ++board) {
    std::vector<size_t> at(axes.size(), 0);
    if (ScenarioCount(1, axes) == 0) continue;
    for (;;) {
      Scenario s;
      s.board = board;
      for (size_t i = 0; i < axes.size(); ++i) {
        const std::string& v = axes[i].values[at[i]];
        if (axes[i].key == kBootsAxis) {
          s.boots = std::stoi(v, nullptr, 0);
        } else if (axes[i].generation && (v == "older" || v == "newer")) {
          uint16_t id = (uint16_t)((device_ids[board] & ~0xF0u) | (v == "newer" ? 0x50u : 0x40u));
          s.sets.push_back(axes[i].key + "=" + Hex(id, 4));
        } else {
          s.sets.push_back(axes[i].key + "=" + v);
        }
      }
      out.push_back(std::move(s));
      size_t i = axes.size();
      while (i > 0 && ++at[i - 1] == axes[i - 1].values.size()) at[--i] = 0;
      if (i == 0) break;
    }
  }
  return out;
}

std::string ReproCommand(const std::string& program, const std::string& board_path, const Scenario& s,
                         const std::vector<std::string>& faults) {
  std::string cmd = ShellQuote(program) + " boot " + ShellQuote(board_path);
  for (const auto& set : s.sets) cmd += " --set " + ShellQuote(set);
  for (const auto& f : faults) cmd += " --fault " + ShellQuote(f);
  if (s.boots > 1) cmd += " --boots " + std::to_string(s.boots);
  return cmd;
}

nlohmann::json RunScenario(const Board& base, const Scenario& s) {
  auto start = std::chrono::steady_clock::now();
  auto host_us = [&] {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  nlohmann::json r;
  try {
    Board board = base;
    for (const auto& set : s.sets) board.Set(set);
    VariableStore store;
    SeedVariables(board, store);
    bool stopped = false;
    std::optional<BootOutcome> last;
    for (int i = 0; i < s.boots; ++i) {
      Boot run = RunBoot(board, &store);
      stopped |= run.stopped();
      if (i + 1 == s.boots) last = OutcomeOf(run);
    }
    r["exit"] = stopped ? 1 : 0;
    r["outcome"] = last->halt ? "halt" : (last->hang() || last->limit) ? "hang" : stopped ? "stopped" : "ran";
    r["status"] = last->status ? nlohmann::json(StatusName(*last->status)) : nlohmann::json(nullptr);
    r["halt"] = HaltJson(*last);
    r["hang"] = EndingHangJson(*last);
    r["hangs"] = HangsJson(*last);
    r["faults"] = FaultsJson(*last);
    r["virtual_us"] = last->end_ns / 1000.0;
    nlohmann::json phases = nlohmann::json::array();
    for (const auto& p : last->phases) phases.push_back({{"name", p.name}, {"us", p.end_ns / 1000.0 - p.start_ns / 1000.0}});
    r["phases"] = phases;
  } catch (const FlashWriteFault& e) {
    // The module stored to flash: `linkforge-sim boot` ends with exit 1.
    r = {{"exit", 1}, {"outcome", "fault"}, {"status", nullptr}, {"halt", nullptr}, {"hang", nullptr},
         {"virtual_us", nullptr}, {"phases", nlohmann::json::array()}, {"error", e.what()}};
  } catch (const std::exception& e) {
    // What `linkforge-sim boot` refuses with exit status 2.
    r = {{"exit", 2}, {"outcome", "refused"}, {"status", nullptr}, {"halt", nullptr}, {"hang", nullptr},
         {"virtual_us", nullptr}, {"phases", nlohmann::json::array()},
         {"error", dynamic_cast<const BoardError*>(&e) ? std::string(e.what())
                                                       : std::string("the model could not run: ") + e.what()}};
  }
  r["host_us"] = host_us();
  return r;
}

nlohmann::json LostScenario(const std::string& outcome, const std::string& error, double host_us) {
  return {{"exit", nullptr}, {"outcome", outcome}, {"status", nullptr}, {"halt", nullptr}, {"hang", nullptr},
          {"virtual_us", nullptr}, {"host_us", host_us}, {"phases", nlohmann::json::array()}, {"error", error}};
}

std::optional<std::string> UnknownAxisKey(const Board& probe, const std::vector<Axis>& axes) {
  for (const Axis& a : axes) {
    if (a.key == kBootsAxis || a.generation) continue;
    for (const auto& v : a.values) {
      try {
        Board b = probe;
        b.Set(a.key + "=" + v);
        // A plain value accepted once shows the key is known; a table or
        // array may name keys of its own, so each is tried.
        if (v.front() != '{' && v.front() != '[') break;
      } catch (const BoardError& e) {
        if (e.unknown_key) return "--axis " + a.key + ": " + e.what();
      }
    }
  }
  return std::nullopt;
}

const std::vector<std::string>& MatrixOutcomes() {
  static const std::vector<std::string> outcomes = {"ran", "halt", "hang", "stopped", "fault", "refused", "crashed", "timed out"};
  return outcomes;
}

std::optional<std::vector<std::string>> ParseFailOn(const std::string& text, std::string* problem) {
  std::vector<std::string> out;
  for (const std::string& v : SplitValues(text)) {
    const auto& known = MatrixOutcomes();
    if (std::find(known.begin(), known.end(), v) == known.end()) {
      std::string names;
      for (const auto& k : known) names += (names.empty() ? "" : ", ") + k;
      *problem = "--fail-on: \"" + v + "\" is no outcome (" + names + ")";
      return std::nullopt;
    }
    out.push_back(v);
  }
  return out;
}

int MatrixExitStatus(const std::vector<nlohmann::json>& records, const std::vector<std::string>& fail_on) {
  for (const auto& r : records) {
    if (!r["exit"].is_number_integer() || r["exit"].get<int>() > 1) return 1;
    if (r.contains("outcome") && r["outcome"].is_string() &&
        std::find(fail_on.begin(), fail_on.end(), r["outcome"].get<std::string>()) != fail_on.end()) {
      return 1;
    }
  }
  return 0;
}

namespace {

std::string HaltCause(const nlohmann::json& halt) {
  std::string s = "POST 0x80 =";
  for (const auto& v : halt["post80"]) s += " " + Hex(v.get<uint64_t>(), 0);
  s += ", 0x84 =";
  for (const auto& v : halt["post84"]) s += " " + Hex(v.get<uint64_t>(), 0);
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::string FailureCause(const nlohmann::json& r) {
  std::string outcome = r["outcome"];
  if (outcome == "halt") return "halt, " + HaltCause(r["halt"]);
  if (outcome == "hang" && r["hang"].contains("limit")) return "hang: " + r["hang"]["message"].get<std::string>();
  if (outcome == "hang") return "hang at " + r["hang"]["where"].get<std::string>();
  if (r.contains("error")) return outcome + ": " + r["error"].get<std::string>();
  return outcome;
}

std::string MatrixSummary(const std::vector<nlohmann::json>& records, double wall_seconds, unsigned jobs,
                          size_t show) {
  std::map<std::string, size_t> outcomes, statuses, halts, hangs;
  std::vector<std::string> phase_order;
  std::map<std::string, std::vector<double>> phase_us;
  std::vector<double> host_us;
  double virtual_us = 0;
  size_t exit0 = 0, exit1 = 0, exit2 = 0;
  for (const auto& r : records) {
    if (r["exit"] == 0) ++exit0;
    else if (r["exit"] == 1) ++exit1;
    else if (r["exit"] == 2) ++exit2;
    ++outcomes[r["outcome"].get<std::string>()];
    if (r["status"].is_string()) ++statuses[r["status"].get<std::string>()];
    else if (r["exit"].is_number_integer() && r["exit"] != 2) ++statuses["(entry did not return)"];
    if (r["halt"].is_object()) ++halts[HaltCause(r["halt"])];
    // A scenario counts once for each register a poll stuck at.
    std::set<std::string> stuck;
    if (r.contains("hangs") && r["hangs"].is_array()) {
      for (const auto& h : r["hangs"]) stuck.insert("poll stuck at " + h["where"].get<std::string>());
    } else if (r["hang"].is_object() && !r["hang"].contains("limit")) {
      stuck.insert("poll stuck at " + r["hang"]["where"].get<std::string>());
    }
    // A bound of the run (the record budget) is a cause of its own.
    if (r["hang"].is_object() && r["hang"].contains("limit")) stuck.insert(r["hang"]["message"].get<std::string>());
    for (const auto& cause : stuck) ++hangs[cause];
    for (const auto& p : r["phases"]) {
      std::string name = p["name"];
      if (!phase_us.count(name)) phase_order.push_back(name);
      phase_us[name].push_back(p["us"].get<double>());
    }
    if (r["virtual_us"].is_number()) virtual_us += r["virtual_us"].get<double>();
    host_us.push_back(r["host_us"].get<double>());
  }

  std::string o = "scenarios: " + std::to_string(records.size()) + "\n";
  o += "exits: 0 (ran to the end) " + std::to_string(exit0) + ", 1 (halt, hang or fault) " + std::to_string(exit1) +
       ", 2 (refused) " + std::to_string(exit2) + ", crashed " + std::to_string(outcomes["crashed"]) +
       ", timed out " + std::to_string(outcomes["timed out"]) + "\n";
  o += "entry statuses:";
  for (const auto& [name, n] : statuses) o += " " + name + " " + std::to_string(n) + ";";
  if (statuses.empty()) o += " (none)";
  o += "\n";
  o += "halts by cause:" + std::string(halts.empty() ? " none\n" : "\n");
  for (const auto& [cause, n] : halts) o += "  " + std::to_string(n) + "  " + cause + "\n";
  o += "hangs by cause (scenarios):" + std::string(hangs.empty() ? " none\n" : "\n");
  for (const auto& [cause, n] : hangs) o += "  " + std::to_string(n) + "  " + cause + "\n";

  o += "virtual time per phase (us)         boots        min     median        max\n";
  for (const auto& name : phase_order) {
    const auto& v = phase_us[name];
    char line[200];
    std::snprintf(line, sizeof line, "  %-28s %9zu %10.3f %10.3f %10.3f\n", name.c_str(), v.size(),
                  *std::min_element(v.begin(), v.end()), Median(v), *std::max_element(v.begin(), v.end()));
    o += line;
  }

  double rate = wall_seconds > 0 ? records.size() / wall_seconds : 0;
  o += "host time: " + Fixed(wall_seconds, 3) + " s wall with " + std::to_string(jobs) + " job" +
       (jobs == 1 ? "" : "s") + ", " + Fixed(rate, 1) + " scenarios/s";
  if (!host_us.empty()) o += ", median " + Fixed(Median(host_us) / 1000, 3) + " ms per scenario";
  o += "; virtual boot time simulated " + Fixed(virtual_us / 1e6, 6) + " s, " +
       Fixed(wall_seconds > 0 ? virtual_us / 1e6 / wall_seconds : 0, 6) + " s per host second\n";

  // Failing scenarios by cause, the largest group first (then in order of
  // first appearance), each with a few commands that reproduce it.
  std::vector<std::pair<std::string, std::vector<const nlohmann::json*>>> groups;
  size_t failing = 0;
  for (const auto& r : records) {
    if (r["exit"] == 0) continue;
    ++failing;
    std::string cause = FailureCause(r);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == cause; });
    if (g == groups.end()) groups.push_back({cause, {&r}});
    else g->second.push_back(&r);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  if (failing != 0) {
    o += "failing scenarios (" + std::to_string(failing) + ") in " + std::to_string(groups.size()) + " cause" +
         (groups.size() == 1 ? "" : "s") + ", at most " + std::to_string(show) +
         " reproducing commands each (--json keeps every record):\n";
    for (const auto& [cause, rs] : groups) {
      o += "  " + std::to_string(rs.size()) + "  [" + cause + "]\n";
      for (size_t i = 0; i < rs.size() && i < show; ++i) {
        o += "    " + (rs[i]->contains("command") ? (*rs[i])["command"].get<std::string>() : "") + "\n";
      }
      if (rs.size() > show) o += "    ... and " + std::to_string(rs.size() - show) + " more\n";
    }
  }
  return o;
}

}  // namespace sim
