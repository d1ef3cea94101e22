// The matrix page: aggregates of the records and their pictures.
#include "tools/linkforge-sim/matrix_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/report/html.h"
#include "tools/linkforge-sim/matrix.h"

namespace sim {

namespace {

using simreport::HtmlEscape;

// Bar and legend colours per outcome, in the order the page lists them.
struct OutcomeStyle {
  const char* outcome;
  const char* fill;
};
constexpr OutcomeStyle kOutcomeStyles[] = {
    {"ran", "#4caf50"},     {"halt", "#f4a261"},    {"hang", "#e63946"},  {"stopped", "#9d4edd"},
    {"fault", "#7f1d1d"},   {"refused", "#9e9e9e"}, {"crashed", "#212121"}, {"timed out", "#8d6e63"},
};
constexpr const char* kOtherFill = "#cccccc";

const char* FillOf(const std::string& outcome) {
  for (const auto& s : kOutcomeStyles) {
    if (outcome == s.outcome) return s.fill;
  }
  return kOtherFill;
}

// Outcomes present, the known ones in their order, then any other by name.
std::vector<std::string> OutcomesIn(const std::map<std::string, size_t>& counts) {
  std::vector<std::string> out;
  for (const auto& s : kOutcomeStyles) {
    if (counts.count(s.outcome)) out.push_back(s.outcome);
  }
  for (const auto& [name, n] : counts) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::string Num(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", v);
  return s;
}

// Microseconds as a reader reads them: 3 significant digits and a unit.
std::string Duration(double us) {
  char s[48];
  if (us >= 1e6) std::snprintf(s, sizeof s, "%.3g s", us / 1e6);
  else if (us >= 1e3) std::snprintf(s, sizeof s, "%.3g ms", us / 1e3);
  else std::snprintf(s, sizeof s, "%.3g us", us);
  return s;
}

std::string Percent(size_t n, size_t total) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f %%", total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0);
  return s;
}

// A decimal or 0x-hex integer, for ordering axis values as numbers.
bool AsNumber(const std::string& v, double* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  double d = hex ? static_cast<double>(std::strtoull(v.c_str(), &end, 16)) : std::strtod(v.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// An axis's values in a reading order: numerically when every value is a
// number (so 10 follows 9), else by text.
std::vector<std::string> OrderedValues(const std::map<std::string, size_t>& counts) {
  std::vector<std::string> values;
  bool numbers = true;
  for (const auto& [v, n] : counts) {
    double d;
    numbers = numbers && AsNumber(v, &d);
    values.push_back(v);
  }
  if (numbers) {
    std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
      double x = 0, y = 0;
      AsNumber(a, &x);
      AsNumber(b, &y);
      return x < y;
    });
  }
  return values;
}

// The folder every board path shares ("" when they share none), so the
// board axis shows file names.
std::string CommonFolder(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::string prefix = paths.front();
  for (const auto& p : paths) {
    size_t n = 0;
    while (n < prefix.size() && n < p.size() && prefix[n] == p[n]) ++n;
    prefix.resize(n);
  }
  size_t slash = prefix.rfind('/');
  return slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
}

// A label cut to fit a column of the given number of characters.
std::string Fit(const std::string& text, size_t chars) {
  if (text.size() <= chars) return text;
  return text.substr(0, chars - 3) + "...";
}

std::string Legend(const std::vector<std::string>& outcomes) {
  std::string html = "<div class=\"legend\">";
  for (const auto& o : outcomes) {
    html += "<span><span class=\"swatch\" style=\"background:" + std::string(FillOf(o)) + "\"></span>" +
            HtmlEscape(o) + "</span>";
  }
  return html + "</div>\n";
}

// Whether a record has the fields its cause is told from (a shard file may
// have been cut or edited by hand): then FailureCause can read it.
bool HasCauseFields(const nlohmann::json& r) {
  auto has = [&](const nlohmann::json& o, const char* key, auto is) { return o.is_object() && o.contains(key) && is(o[key]); };
  auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
  auto is_codes = [](const nlohmann::json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& c) { return c.is_number_integer() && c >= 0; });
  };
  if (!has(r, "outcome", is_string)) return false;
  const std::string& outcome = r["outcome"].get_ref<const std::string&>();
  if (outcome == "halt") return r.contains("halt") && has(r["halt"], "post80", is_codes) && has(r["halt"], "post84", is_codes);
  if (outcome == "hang") {
    if (!r.contains("hang")) return false;
    const auto& h = r["hang"];
    return h.is_object() && h.contains("limit") ? has(h, "message", is_string) : has(h, "where", is_string);
  }
  return !r.contains("error") || r["error"].is_string();
}

constexpr size_t kMaxAxisRows = 256;  // values drawn per axis; the rest are counted in a note

}  // namespace

std::vector<std::pair<std::string, std::string>> RecordAxisValues(const nlohmann::json& record) {
  std::vector<std::pair<std::string, std::string>> out;
  if (record.contains("board") && record["board"].is_string()) out.emplace_back("board", record["board"]);
  if (record.contains("sets") && record["sets"].is_array()) {
    for (const auto& s : record["sets"]) {
      if (!s.is_string()) continue;
      const std::string& text = s.get_ref<const std::string&>();
      size_t eq = text.find('=');
      if (eq == std::string::npos) continue;
      out.emplace_back(CanonicalKey(text.substr(0, eq)), text.substr(eq + 1));
    }
  }
  if (record.contains("boots") && record["boots"].is_number_integer()) {
    out.emplace_back(kBootsAxis, std::to_string(record["boots"].get<long long>()));
  }
  return out;
}

double MatrixPage::Quantile(const std::map<double, size_t>& histogram, double q) {
  size_t n = 0;
  for (const auto& [v, c] : histogram) n += c;
  if (n == 0) return 0;
  // The values at ranks floor(p) and floor(p) + 1 of the sorted list.
  double p = q * static_cast<double>(n - 1);
  size_t lo_rank = static_cast<size_t>(p);
  double frac = p - static_cast<double>(lo_rank);
  double lo = 0, hi = 0;
  bool have_lo = false;
  size_t seen = 0;
  for (const auto& [v, c] : histogram) {
    seen += c;
    if (!have_lo && lo_rank < seen) {
      lo = v;
      have_lo = true;
    }
    if (have_lo && lo_rank + 1 < seen) {
      hi = v;
      return lo + (hi - lo) * frac;
    }
  }
  return lo;  // the last rank: nothing above it
}

void MatrixPage::Add(const nlohmann::json& r) {
  std::string outcome = r.contains("outcome") && r["outcome"].is_string() ? r["outcome"].get<std::string>() : "?";
  ++all_.total;
  ++all_.by_outcome[outcome];

  auto values = RecordAxisValues(r);
  for (const auto& [axis, value] : values) {
    if (!axes_.count(axis)) axis_order_.push_back(axis);
    Counts& c = axes_[axis].values[value];
    ++c.total;
    ++c.by_outcome[outcome];
  }

  if (r.contains("phases") && r["phases"].is_array()) {
    for (const auto& p : r["phases"]) {
      if (!p.contains("name") || !p["name"].is_string() || !p.contains("us") || !p["us"].is_number()) continue;
      const std::string& name = p["name"].get_ref<const std::string&>();
      auto& h = phase_us_[name];
      if (h.empty() && std::find(phase_order_.begin(), phase_order_.end(), name) == phase_order_.end()) {
        phase_order_.push_back(name);
      }
      ++h[p["us"].get<double>()];
    }
  }
  if (r.contains("virtual_us") && r["virtual_us"].is_number()) ++boot_us_[r["virtual_us"].get<double>()];

  // A failing scenario is one whose boot did not exit 0, as in the summary.
  if (r.contains("exit") && r["exit"] == 0) return;
  std::string cause = HasCauseFields(r) ? FailureCause(r) : outcome;
  auto [it, fresh] = causes_.try_emplace(cause);
  Cause& c = it->second;
  if (fresh) {
    c.outcome = outcome;
    c.first = causes_.size();
  }
  ++c.count;
  if (c.commands.size() < show_ && r.contains("command") && r["command"].is_string()) {
    c.commands.push_back(r["command"]);
  }
  for (const auto& [axis, value] : values) ++c.axis_values[axis][value];
}

std::string MatrixPage::OutcomeSection() const {
  std::string html = "<h2>Outcomes</h2>\n";
  std::vector<std::string> outcomes = OutcomesIn(all_.by_outcome);
  // One bar of the whole matrix.
  constexpr double kWidth = 900, kHeight = 28;
  std::string svg = "<svg class=\"outcomes\" width=\"" + Num(kWidth + 20) + "\" height=\"" + Num(kHeight + 4) +
                    "\" role=\"img\" aria-label=\"outcomes of every scenario\">\n";
  double x = 10;
  for (const auto& o : outcomes) {
    size_t n = all_.by_outcome.at(o);
    double w = kWidth * static_cast<double>(n) / static_cast<double>(std::max<size_t>(all_.total, 1));
    svg += "<rect x=\"" + Num(x) + "\" y=\"2\" width=\"" + Num(w) + "\" height=\"" + Num(kHeight) + "\" fill=\"" +
           FillOf(o) + "\" data-outcome=\"" + HtmlEscape(o) + "\" data-count=\"" + std::to_string(n) + "\"><title>" +
           HtmlEscape(o) + ": " + std::to_string(n) + "</title></rect>\n";
    x += w;
  }
  if (outcomes.empty()) {
    svg += "<rect x=\"10\" y=\"2\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kHeight) +
           "\" fill=\"#f4f5f7\" stroke=\"#999\"/><text x=\"20\" y=\"20\">no scenarios</text>\n";
  }
  html += svg + "</svg>\n";
  html += "<table><tr><th>outcome</th><th>scenarios</th><th>share</th></tr>\n";
  for (const auto& o : outcomes) {
    size_t n = all_.by_outcome.at(o);
    html += "<tr><td><span class=\"swatch\" style=\"background:" + std::string(FillOf(o)) + "\"></span>" +
            HtmlEscape(o) + "</td><td class=\"num\">" + std::to_string(n) + "</td><td class=\"num\">" +
            Percent(n, all_.total) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

std::string MatrixPage::AxisSection() const {
  std::string html = "<h2>Outcomes per axis value</h2>\n" + Legend(OutcomesIn(all_.by_outcome));
  constexpr double kLabel = 250, kBar = 560, kRow = 18, kCount = 170;
  for (const auto& axis : axis_order_) {
    const Axis& a = axes_.at(axis);
    std::map<std::string, size_t> totals;
    for (const auto& [v, c] : a.values) totals[v] = c.total;
    std::vector<std::string> values = OrderedValues(totals);
    std::string folder;
    if (axis == "board") {
      folder = CommonFolder(values);
    }
    size_t rows = std::min(values.size(), kMaxAxisRows);
    size_t widest = 0;
    for (size_t i = 0; i < rows; ++i) widest = std::max(widest, a.values.at(values[i]).total);
    html += "<h3><code>" + HtmlEscape(axis) + "</code> (" + std::to_string(values.size()) + " value" +
            (values.size() == 1 ? "" : "s") + (folder.empty() ? "" : ", boards in " + HtmlEscape(folder)) + ")</h3>\n";
    const double height = kRow * static_cast<double>(rows) + 6;
    html += "<svg class=\"axis\" width=\"" + Num(kLabel + kBar + kCount) + "\" height=\"" + Num(height) +
            "\" role=\"img\" aria-label=\"outcomes per value of " + HtmlEscape(axis) + "\">\n";
    for (size_t i = 0; i < rows; ++i) {
      const std::string& v = values[i];
      const Counts& c = a.values.at(v);
      const double y = 3 + kRow * static_cast<double>(i);
      std::string label = v.substr(folder.size());
      html += "<g class=\"bar\" data-axis=\"" + HtmlEscape(axis) + "\" data-value=\"" + HtmlEscape(v) + "\">";
      html += "<text x=\"" + Num(kLabel - 8) + "\" y=\"" + Num(y + 12) + "\" text-anchor=\"end\">" +
              HtmlEscape(Fit(label, 36)) + "<title>" + HtmlEscape(v) + "</title></text>";
      // Bars share one scale, so a value with fewer scenarios has a shorter bar.
      double x = kLabel;
      for (const auto& o : OutcomesIn(c.by_outcome)) {
        size_t n = c.by_outcome.at(o);
        double w = kBar * static_cast<double>(n) / static_cast<double>(std::max<size_t>(widest, 1));
        html += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
                Num(kRow - 4) + "\" fill=\"" + FillOf(o) + "\" data-outcome=\"" + HtmlEscape(o) +
                "\" data-count=\"" + std::to_string(n) + "\"><title>" + HtmlEscape(axis + " = " + v) + ": " +
                HtmlEscape(o) + " " + std::to_string(n) + " of " + std::to_string(c.total) + "</title></rect>";
        x += w;
      }
      size_t failing = c.total - (c.by_outcome.count("ran") ? c.by_outcome.at("ran") : 0);
      html += "<text x=\"" + Num(x + 6) + "\" y=\"" + Num(y + 12) + "\">" + std::to_string(c.total) +
              (failing ? ", " + std::to_string(failing) + " failing" : "") + "</text></g>\n";
    }
    html += "</svg>\n";
    if (rows < values.size()) {
      html += "<p class=\"note\">" + std::to_string(values.size() - rows) + " more values not drawn.</p>\n";
    }
  }
  return html;
}

std::string MatrixPage::PhaseSection() const {
  std::string html = "<h2>Virtual time per phase</h2>\n";
  struct Row {
    std::string name;
    const std::map<double, size_t>* h;
  };
  std::vector<Row> rows;
  for (const auto& name : phase_order_) rows.push_back({name, &phase_us_.at(name)});
  if (!boot_us_.empty()) rows.push_back({"whole boot", &boot_us_});
  if (rows.empty()) return html + "<p>No boot reached a phase.</p>\n";

  // Phases span microseconds to seconds: a logarithmic axis over decades.
  double lo = 0, hi = 0;
  bool zero = false;
  for (const auto& r : rows) {
    for (const auto& [v, c] : *r.h) {
      if (v <= 0) {
        zero = true;
        continue;
      }
      lo = lo == 0 ? v : std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (lo == 0) lo = hi = 1;
  int first_decade = static_cast<int>(std::floor(std::log10(lo)));
  int last_decade = static_cast<int>(std::ceil(std::log10(hi)));
  if (last_decade == first_decade) ++last_decade;
  constexpr double kLabel = 250, kPlot = 600, kRow = 26, kTop = 8, kAxis = 26;
  auto x = [&](double us) {
    if (us <= 0) return kLabel;
    double t = (std::log10(us) - first_decade) / static_cast<double>(last_decade - first_decade);
    return kLabel + kPlot * std::clamp(t, 0.0, 1.0);
  };
  const double height = kTop + kRow * static_cast<double>(rows.size()) + kAxis;
  const double axis_y = kTop + kRow * static_cast<double>(rows.size());
  std::string svg = "<svg class=\"phases\" width=\"" + Num(kLabel + kPlot + 30) + "\" height=\"" + Num(height) +
                    "\" role=\"img\" aria-label=\"virtual time per phase, box plots on a logarithmic axis\">\n";
  for (int d = first_decade; d <= last_decade; ++d) {
    double us = std::pow(10.0, d);
    svg += "<line x1=\"" + Num(x(us)) + "\" y1=\"" + Num(kTop - 4) + "\" x2=\"" + Num(x(us)) + "\" y2=\"" +
           Num(axis_y) + "\" stroke=\"#ddd\"/><text x=\"" + Num(x(us)) + "\" y=\"" + Num(axis_y + 16) +
           "\" text-anchor=\"middle\">" + Duration(us) + "</text>\n";
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& h = *rows[i].h;
    size_t n = 0;
    for (const auto& [v, c] : h) n += c;
    double mn = h.begin()->first, mx = h.rbegin()->first;
    double q1 = Quantile(h, 0.25), med = Quantile(h, 0.5), q3 = Quantile(h, 0.75);
    const double y = kTop + kRow * static_cast<double>(i), mid = y + kRow / 2 - 2;
    char tip[320];
    std::snprintf(tip, sizeof tip, "%s: min %.3f, q1 %.3f, median %.3f, q3 %.3f, max %.3f us (%zu boots)",
                  rows[i].name.c_str(), mn, q1, med, q3, mx, n);
    svg += "<g class=\"box\" data-phase=\"" + HtmlEscape(rows[i].name) + "\"><title>" + HtmlEscape(tip) + "</title>";
    svg += "<text x=\"" + Num(kLabel - 8) + "\" y=\"" + Num(mid + 4) + "\" text-anchor=\"end\">" +
           HtmlEscape(Fit(rows[i].name, 36)) + "</text>";
    svg += "<line x1=\"" + Num(x(mn)) + "\" y1=\"" + Num(mid) + "\" x2=\"" + Num(x(mx)) + "\" y2=\"" + Num(mid) +
           "\" stroke=\"#555\"/>";
    for (double w : {mn, mx}) {
      svg += "<line x1=\"" + Num(x(w)) + "\" y1=\"" + Num(mid - 6) + "\" x2=\"" + Num(x(w)) + "\" y2=\"" +
             Num(mid + 6) + "\" stroke=\"#555\"/>";
    }
    svg += "<rect x=\"" + Num(x(q1)) + "\" y=\"" + Num(mid - 8) + "\" width=\"" + Num(std::max(x(q3) - x(q1), 1.5)) +
           "\" height=\"16\" fill=\"#8ecae6\" stroke=\"#1d3557\"/>";
    svg += "<line x1=\"" + Num(x(med)) + "\" y1=\"" + Num(mid - 8) + "\" x2=\"" + Num(x(med)) + "\" y2=\"" +
           Num(mid + 8) + "\" stroke=\"#1d3557\" stroke-width=\"2.5\"/></g>\n";
  }
  svg += "<line x1=\"" + Num(kLabel) + "\" y1=\"" + Num(axis_y) + "\" x2=\"" + Num(kLabel + kPlot) + "\" y2=\"" +
         Num(axis_y) + "\" stroke=\"#555\"/>\n";
  html += svg + "</svg>\n";
  html += "<p class=\"note\">Box from the first to the third quartile, the median as a bar, whiskers at the least "
          "and the greatest value; the recorded (last) boot of each scenario; hover a row for its numbers." +
          std::string(zero ? " A time of 0 is drawn at the left edge." : "") + "</p>\n";
  html += "<table><tr><th>phase</th><th>boots</th><th>min</th><th>median</th><th>max</th></tr>\n";
  for (const auto& r : rows) {
    size_t n = 0;
    for (const auto& [v, c] : *r.h) n += c;
    char line[256];
    std::snprintf(line, sizeof line, "<td class=\"num\">%zu</td><td class=\"num\">%.3f</td><td class=\"num\">%.3f</td>"
                  "<td class=\"num\">%.3f</td>", n, r.h->begin()->first, Quantile(*r.h, 0.5), r.h->rbegin()->first);
    html += "<tr><td>" + HtmlEscape(r.name) + "</td>" + line + "</tr>\n";
  }
  return html + "</table><p class=\"note\">Times in microseconds of virtual time.</p>\n";
}

std::string MatrixPage::FailureSection() const {
  size_t failing = 0;
  for (const auto& [name, c] : causes_) failing += c.count;
  std::string html = "<h2>Failures by cause</h2>\n";
  if (causes_.empty()) return html + "<p class=\"pass\">Every scenario's boot ran to its end.</p>\n";
  // The largest cluster first, then in order of first appearance.
  std::vector<std::pair<std::string, const Cause*>> order;
  for (const auto& [name, c] : causes_) order.emplace_back(name, &c);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->count != b.second->count ? a.second->count > b.second->count : a.second->first < b.second->first;
  });
  html += "<p>" + std::to_string(failing) + " failing scenario" + (failing == 1 ? "" : "s") + " in " +
          std::to_string(order.size()) + " cause" + (order.size() == 1 ? "" : "s") + ".</p>\n";

  constexpr double kLabel = 420, kBar = 400, kRow = 20;
  const size_t largest = order.front().second->count;
  std::string svg = "<svg class=\"causes\" width=\"" + Num(kLabel + kBar + 70) + "\" height=\"" +
                    Num(kRow * static_cast<double>(order.size()) + 6) +
                    "\" role=\"img\" aria-label=\"failing scenarios per cause\">\n";
  for (size_t i = 0; i < order.size(); ++i) {
    const Cause& c = *order[i].second;
    const double y = 3 + kRow * static_cast<double>(i);
    const double w = std::max(2.0, kBar * static_cast<double>(c.count) / static_cast<double>(largest));
    std::string label = "#" + std::to_string(i + 1) + " " + order[i].first;
    svg += "<g class=\"cause\"><title>" + HtmlEscape(order[i].first) + ": " + std::to_string(c.count) + "</title>";
    svg += "<text x=\"" + Num(kLabel - 8) + "\" y=\"" + Num(y + 13) + "\" text-anchor=\"end\">" +
           HtmlEscape(Fit(label, 64)) + "</text>";
    svg += "<rect x=\"" + Num(kLabel) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" + Num(kRow - 5) +
           "\" fill=\"" + FillOf(c.outcome) + "\"/>";
    svg += "<text x=\"" + Num(kLabel + w + 6) + "\" y=\"" + Num(y + 13) + "\">" + std::to_string(c.count) +
           "</text></g>\n";
  }
  html += svg + "</svg>\n";

  for (size_t i = 0; i < order.size(); ++i) {
    const Cause& c = *order[i].second;
    html += "<div class=\"cluster\" id=\"cause-" + std::to_string(i + 1) + "\"><h3><span class=\"swatch\" "
            "style=\"background:" + std::string(FillOf(c.outcome)) + "\"></span>#" + std::to_string(i + 1) + " " +
            HtmlEscape(order[i].first) + " <span class=\"count\">" + std::to_string(c.count) + " scenario" +
            (c.count == 1 ? "" : "s") + "</span></h3>\n";
    // Where the cluster lies: the axes on which it holds only some of the
    // values the matrix had.
    std::string where;
    for (const auto& axis : axis_order_) {
      auto it = c.axis_values.find(axis);
      if (it == c.axis_values.end() || it->second.size() >= axes_.at(axis).values.size()) continue;
      std::vector<std::string> vs = OrderedValues(it->second);
      std::string folder = axis == "board" ? CommonFolder(vs) : "";
      where += "<li><code>" + HtmlEscape(axis) + "</code>: ";
      for (size_t k = 0; k < vs.size() && k < 8; ++k) {
        where += (k ? ", " : "") + HtmlEscape(vs[k].substr(folder.size())) + " (" +
                 std::to_string(it->second.at(vs[k])) + ")";
      }
      if (vs.size() > 8) where += ", and " + std::to_string(vs.size() - 8) + " more";
      where += " of " + std::to_string(axes_.at(axis).values.size()) + " values</li>";
    }
    html += where.empty() ? "<p class=\"note\">Spread over every value of every axis.</p>\n"
                          : "<p class=\"note\">Only at:</p><ul class=\"where\">" + where + "</ul>\n";
    if (!c.commands.empty()) {
      html += "<p class=\"note\">Reproduce with:</p>\n<pre class=\"commands\">";
      for (const auto& cmd : c.commands) html += HtmlEscape(cmd) + "\n";
      html += "</pre>\n";
    }
    if (c.count > c.commands.size()) {
      html += "<p class=\"note\">... and " + std::to_string(c.count - c.commands.size()) +
              " more (the matrix's --json keeps every record).</p>\n";
    }
    html += "</div>\n";
  }
  return html;
}

std::string MatrixPage::Render(const std::string& title, const std::string& summary) const {
  size_t failing = 0;
  for (const auto& [name, c] : causes_) failing += c.count;
  std::string body = "<h1>" + HtmlEscape(title) + "</h1>\n";
  body += "<div class=\"banner " + std::string(failing ? "fail" : "pass") + "\">" + std::to_string(all_.total) +
          " scenario" + (all_.total == 1 ? "" : "s") + ": " + std::to_string(all_.total - failing) +
          " ran to the end, " + std::to_string(failing) + " failing in " + std::to_string(causes_.size()) + " cause" +
          (causes_.size() == 1 ? "" : "s") + "</div>\n";
  body += OutcomeSection();
  body += AxisSection();
  body += PhaseSection();
  body += FailureSection();
  if (!summary.empty()) {
    body += "<h2>Summary</h2>\n<pre class=\"summary\">" + HtmlEscape(summary) + "</pre>\n";
  }
  static constexpr const char* kStyle = R"(
h3 { font-size: 14px; margin: 18px 0 4px; } h3 code { font-size: 13px; }
.note { color: #555; margin: 4px 0; } .count { color: #555; font-weight: normal; margin-left: 8px; }
.cluster { border-left: 4px solid #ddd; padding: 2px 12px; margin: 12px 0; }
pre { background: #f4f5f7; padding: 8px 10px; margin: 4px 0; white-space: pre-wrap; overflow-wrap: anywhere; }
pre.commands { line-height: 1.5; }
ul.where { margin: 2px 0 6px; padding-left: 22px; }
)";
  return simreport::HtmlPage(title, kStyle, body);
}

}  // namespace sim
