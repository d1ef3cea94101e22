// The matrix page: the tally's counts as pictures and tables.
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
  // Compared letter for letter with the tally's outcome names, so an outcome spelled differently
  // here takes the grey of `kOtherFill` and is listed after the known ones.
  const char* outcome;
  const char* fill;
};
constexpr OutcomeStyle kOutcomeStyles[] = {
    {"ran", "#4caf50"},     {"halt", "#f4a261"},    {"hang", "#e63946"},  {"stopped", "#9d4edd"},
    {"fault", "#7f1d1d"},   {"refused", "#9e9e9e"}, {"crashed", "#212121"}, {"timed out", "#8d6e63"},
};
constexpr const char* kOtherFill = "#cccccc";

// The result points at a string literal, so callers may keep it without copying. A linear search
// is enough for a table this short.
const char* FillOf(const std::string& outcome) {
  for (const auto& s : kOutcomeStyles) {
    if (outcome == s.outcome) return s.fill;
  }
  return kOtherFill;
}

// Outcomes present, the known ones in their order, then any other by name.
std::vector<std::string> OutcomesIn(const std::map<std::string, size_t>& counts) {
  // The table is walked first and the map second, so the order does not depend on the counts. With
  // "hang", "ran" and an unlisted "odd" in the map, the result is ran, hang, odd. An outcome
  // without an entry in the map is left out, which lets callers use `at()` on each name returned.
  std::vector<std::string> out;
  for (const auto& s : kOutcomeStyles) {
    if (counts.count(s.outcome)) out.push_back(s.outcome);
  }
  for (const auto& [name, n] : counts) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// One decimal is enough for SVG coordinates, and the fixed format keeps very small numbers from
// being written with an exponent.
std::string Num(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", v);
  return s;
}

// Microseconds as a reader reads them: 3 significant digits and a unit.
std::string Duration(double us) {
  // The thresholds pick the largest unit that leaves a value of at least 1: 1500 us gives "1.5 ms"
  // and 2000000 us gives "2 s". Anything below 1000 stays in microseconds.
  char s[48];
  if (us >= 1e6) std::snprintf(s, sizeof s, "%.3g s", us / 1e6);
  else if (us >= 1e3) std::snprintf(s, sizeof s, "%.3g ms", us / 1e3);
  else std::snprintf(s, sizeof s, "%.3g us", us);
  return s;
}

std::string Percent(size_t n, size_t total) {
  char s[32];
  // An empty matrix has a total of 0; the test gives 0.0 % instead of dividing by it. 1 of 8 gives
  // "12.5 %".
  std::snprintf(s, sizeof s, "%.1f %%", total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0);
  return s;
}

// A decimal or 0x-hex integer, for ordering axis values as numbers.
bool AsNumber(const std::string& v, double* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // A bare "0x" is too short to count as hex: `strtod` then reads the 0, stops at the x, and the
  // text is refused below.
  bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  // Text without the prefix goes through `strtod`, so "1.5" and "1e3" count as numbers as well as
  // plain integers.
  double d = hex ? static_cast<double>(std::strtoull(v.c_str(), &end, 16)) : std::strtod(v.c_str(), &end);
  // The whole text must be used up, so "10ms" is not a number. `strtod` also accepts "inf" and
  // "nan"; these are refused because a NaN would break the ordering that the sort in
  // `OrderedValues` relies on.
  if (end == nullptr || *end != '\0' || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// An axis's values in a reading order: numerically when every value is a
// number (so 10 follows 9), else by text.
std::vector<std::string> OrderedValues(const std::map<std::string, size_t>& counts) {
  // Only the keys of `counts` matter here. They come out of the map in text order, which is the
  // final order as soon as one value is not a number.
  std::vector<std::string> values;
  bool numbers = true;
  for (const auto& [v, n] : counts) {
    double d;
    numbers = numbers && AsNumber(v, &d);
    values.push_back(v);
  }
  if (numbers) {
    // Different spellings of one number compare equal, and the stable sort leaves them in text
    // order: "0x10" stays before "16", so the page comes out the same each time.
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
  // The prefix starts as the first path and shrinks to what each further path shares with it.
  std::string prefix = paths.front();
  for (const auto& p : paths) {
    size_t n = 0;
    while (n < prefix.size() && n < p.size() && prefix[n] == p[n]) ++n;
    prefix.resize(n);
  }
  // The shared text is cut back to its last slash so that no part of a file name is taken. For
  // "boards/a/x1" and "boards/a/x2" the prefix is "boards/a/x", and the result is "boards/a/". The
  // slash is kept, so callers can drop `folder.size()` characters from a path and get the bare
  // name.
  size_t slash = prefix.rfind('/');
  return slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
}

// A label cut to fit a column of the given number of characters.
std::string Fit(const std::string& text, size_t chars) {
  if (text.size() <= chars) return text;
  // The dots count towards the width: a limit of 36 keeps 33 characters. `chars` must be at least
  // 3, or the subtraction wraps around. Callers cut first and escape afterwards, since cutting
  // escaped text could split an entity such as &amp;.
  return text.substr(0, chars - 3) + "...";
}

// Uses the same `FillOf` as the bars, so swatches and bars agree on the colour, the grey of
// unlisted outcomes included.
std::string Legend(const std::vector<std::string>& outcomes) {
  std::string html = "<div class=\"legend\">";
  for (const auto& o : outcomes) {
    html += "<span><span class=\"swatch\" style=\"background:" + std::string(FillOf(o)) + "\"></span>" +
            HtmlEscape(o) + "</span>";
  }
  return html + "</div>\n";
}

constexpr size_t kMaxAxisRows = 256;  // values drawn per axis; the rest are counted in a note

// One axis as the page draws it: its values in reading order and, per
// value, the scenarios of each outcome (or of anything else counted so).
struct AxisView {
  std::string key;
  std::vector<std::string> values;
  // Value, then outcome, then number of scenarios. `values` holds keys of this map, so a lookup
  // with `at()` for a listed value succeeds.
  std::map<std::string, std::map<std::string, size_t>> counts;
};

// "KEY=VALUE" counts grouped by axis: the boards first, then the axes in
// the matrix's order, then any other key.
template <typename Count>
std::vector<AxisView> GroupByAxis(const MatrixInfo& info, const std::map<std::string, Count>& by_value,
                                  std::map<std::string, size_t> (*as_counts)(const Count&)) {
  std::map<std::string, AxisView> by_key;
  for (const auto& [text, count] : by_value) {
    // Split at the first '=', so a value may contain further ones: "k=a=b" is key "k" with value
    // "a=b". Text without any '=' is passed over.
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    // "board" is kept as it is and does not go through `CanonicalKey`. Other keys do, here and for
    // `info.axes` below, so that both sides meet under one spelling.
    std::string key = eq == 5 && text.compare(0, 5, "board") == 0 ? "board" : CanonicalKey(text.substr(0, eq));
    AxisView& a = by_key[key];
    a.key = key;
    a.counts[text.substr(eq + 1)] = as_counts(count);
  }
  // The fixed head of the order; an axis for which nothing was counted is skipped further down.
  std::vector<std::string> order = {"board"};
  for (const auto& axis : info.axes) order.push_back(CanonicalKey(axis.key));
  std::vector<AxisView> out;
  for (const auto& key : order) {
    auto it = by_key.find(key);
    if (it == by_key.end()) continue;
    out.push_back(std::move(it->second));
    // Erasing what was moved out keeps an axis from being listed twice, even if `order` repeats
    // its key, and leaves in `by_key` just the keys that the order does not name.
    by_key.erase(it);
  }
  for (auto& [key, a] : by_key) out.push_back(std::move(a));
  for (auto& a : out) {
    // Built because `OrderedValues` takes a flat map; its sums are not used. A value with no
    // counts at all gets no entry and so is not drawn.
    std::map<std::string, size_t> totals;
    for (const auto& [v, c] : a.counts) {
      for (const auto& [o, n] : c) totals[v] += n;
    }
    a.values = OrderedValues(totals);
  }
  return out;
}

// The two adapters for `GroupByAxis`: `Same` passes on counts that are already split by outcome,
// while `One` wraps a single number under an empty outcome name, so that `Total` gives the number
// back.
std::map<std::string, size_t> Same(const std::map<std::string, size_t>& c) { return c; }
std::map<std::string, size_t> One(const size_t& n) { return {{"", n}}; }

size_t Total(const std::map<std::string, size_t>& counts) {
  size_t n = 0;
  for (const auto& [k, c] : counts) n += c;
  return n;
}

size_t Total(const std::map<double, size_t>& histogram) {
  size_t n = 0;
  for (const auto& [v, c] : histogram) n += c;
  return n;
}

}  // namespace

// Finds the two neighbouring ranks by running through the counts, without expanding the list. For
// {1:1, 2:1, 4:2} and q = 0.5, n is 4 and p is 1.5, so ranks 1 and 2 are wanted: lo = 2, hi = 4,
// and the result is 2 + 2 * 0.5 = 3. `q` must lie in 0 to 1.
double HistogramQuantile(const std::map<double, size_t>& histogram, double q) {
  size_t n = 0;
  for (const auto& [v, c] : histogram) n += c;
  // Must come before `n - 1`, which would wrap around for an empty histogram.
  if (n == 0) return 0;
  // The values at ranks floor(p) and floor(p) + 1 of the sorted list.
  double p = q * static_cast<double>(n - 1);
  size_t lo_rank = static_cast<size_t>(p);
  double frac = p - static_cast<double>(lo_rank);
  double lo = 0, hi = 0;
  bool have_lo = false;
  size_t seen = 0;
  for (const auto& [v, c] : histogram) {
    // `seen` is now the number of values up to and including `v`, so the ranks below `seen` that
    // earlier values did not cover belong to `v`.
    seen += c;
    if (!have_lo && lo_rank < seen) {
      lo = v;
      have_lo = true;
    }
    // Not an else branch: when both ranks fall on the same value, `lo` and `hi` are both set in
    // this round and the result is that value exactly.
    if (have_lo && lo_rank + 1 < seen) {
      hi = v;
      return lo + (hi - lo) * frac;
    }
  }
  return lo;  // the last rank: nothing above it
}

namespace {

std::string OutcomeSection(const MatrixTally& tally) {
  const auto& outcomes_by = tally.outcomes();
  const size_t total = tally.size();
  std::string html = "<h2>Outcomes</h2>\n";
  std::vector<std::string> outcomes = OutcomesIn(outcomes_by);
  // One bar of the whole matrix.
  constexpr double kWidth = 900, kHeight = 28;
  std::string svg = "<svg class=\"outcomes\" width=\"" + Num(kWidth + 20) + "\" height=\"" + Num(kHeight + 4) +
                    "\" role=\"img\" aria-label=\"outcomes of every scenario\">\n";
  double x = 10;
  for (const auto& o : outcomes) {
    size_t n = outcomes_by.at(o);
    // Widths are shares of the total, so the pieces fill the bar: 30 of 120 scenarios take 225 of
    // the 900 pixels. The `max` avoids dividing by zero.
    double w = kWidth * static_cast<double>(n) / static_cast<double>(std::max<size_t>(total, 1));
    svg += "<rect x=\"" + Num(x) + "\" y=\"2\" width=\"" + Num(w) + "\" height=\"" + Num(kHeight) + "\" fill=\"" +
           FillOf(o) + "\" data-outcome=\"" + HtmlEscape(o) + "\" data-count=\"" + std::to_string(n) + "\"><title>" +
           HtmlEscape(o) + ": " + std::to_string(n) + "</title></rect>\n";
    x += w;
  }
  // Without this an empty matrix would show a blank picture; the outlined box says that there was
  // nothing to draw.
  if (outcomes.empty()) {
    svg += "<rect x=\"10\" y=\"2\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kHeight) +
           "\" fill=\"#f4f5f7\" stroke=\"#999\"/><text x=\"20\" y=\"20\">no scenarios</text>\n";
  }
  html += svg + "</svg>\n";
  html += "<table><tr><th>outcome</th><th>scenarios</th><th>share</th></tr>\n";
  for (const auto& o : outcomes) {
    size_t n = outcomes_by.at(o);
    html += "<tr><td><span class=\"swatch\" style=\"background:" + std::string(FillOf(o)) + "\"></span>" +
            HtmlEscape(o) + "</td><td class=\"num\">" + std::to_string(n) + "</td><td class=\"num\">" +
            Percent(n, total) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

std::string AxisSection(const std::vector<AxisView>& axes, const MatrixTally& tally) {
  std::string html = "<h2>Outcomes per axis value</h2>\n" + Legend(OutcomesIn(tally.outcomes()));
  constexpr double kLabel = 250, kBar = 560, kRow = 18, kCount = 170;
  for (const auto& a : axes) {
    // Only board values are treated as paths. On other axes the folder stays empty and the labels
    // are cut from position 0, so they keep their full text.
    std::string folder = a.key == "board" ? CommonFolder(a.values) : "";
    size_t rows = std::min(a.values.size(), kMaxAxisRows);
    size_t widest = 0;
    // The scale comes from the drawn rows alone, so a large value beyond the row limit does not
    // shrink the bars that are shown.
    for (size_t i = 0; i < rows; ++i) widest = std::max(widest, Total(a.counts.at(a.values[i])));
    html += "<h3><code>" + HtmlEscape(a.key) + "</code> (" + std::to_string(a.values.size()) + " value" +
            (a.values.size() == 1 ? "" : "s") + (folder.empty() ? "" : ", boards in " + HtmlEscape(folder)) + ")</h3>\n";
    const double height = kRow * static_cast<double>(rows) + 6;
    html += "<svg class=\"axis\" width=\"" + Num(kLabel + kBar + kCount) + "\" height=\"" + Num(height) +
            "\" role=\"img\" aria-label=\"outcomes per value of " + HtmlEscape(a.key) + "\">\n";
    for (size_t i = 0; i < rows; ++i) {
      const std::string& v = a.values[i];
      const auto& c = a.counts.at(v);
      const size_t total = Total(c);
      const double y = 3 + kRow * static_cast<double>(i);
      html += "<g class=\"bar\" data-axis=\"" + HtmlEscape(a.key) + "\" data-value=\"" + HtmlEscape(v) + "\">";
      // The label loses the common folder and may be shortened, so its tooltip carries the full
      // value.
      html += "<text x=\"" + Num(kLabel - 8) + "\" y=\"" + Num(y + 12) + "\" text-anchor=\"end\">" +
              HtmlEscape(Fit(v.substr(folder.size()), 36)) + "<title>" + HtmlEscape(v) + "</title></text>";
      // Bars share one scale, so a value with fewer scenarios has a shorter bar.
      double x = kLabel;
      for (const auto& o : OutcomesIn(c)) {
        size_t n = c.at(o);
        // With 40 scenarios in the widest row, 10 hangs take 560 * 10 / 40 = 140 pixels. A row of
        // 20 scenarios ends half way along.
        double w = kBar * static_cast<double>(n) / static_cast<double>(std::max<size_t>(widest, 1));
        html += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
                Num(kRow - 4) + "\" fill=\"" + FillOf(o) + "\" data-outcome=\"" + HtmlEscape(o) +
                "\" data-count=\"" + std::to_string(n) + "\"><title>" + HtmlEscape(a.key + " = " + v) + ": " +
                HtmlEscape(o) + " " + std::to_string(n) + " of " + std::to_string(total) + "</title></rect>";
        x += w;
      }
      // Everything that is not "ran" counts as failing here, outcomes missing from the colour
      // table included.
      size_t failing = total - (c.count("ran") ? c.at("ran") : 0);
      html += "<text x=\"" + Num(x + 6) + "\" y=\"" + Num(y + 12) + "\">" + std::to_string(total) +
              (failing ? ", " + std::to_string(failing) + " failing" : "") + "</text></g>\n";
    }
    html += "</svg>\n";
    if (rows < a.values.size()) {
      html += "<p class=\"note\">" + std::to_string(a.values.size() - rows) + " more values not drawn.</p>\n";
    }
  }
  return html;
}

std::string PhaseSection(const MatrixTally& tally) {
  std::string html = "<h2>Virtual time per phase</h2>\n";
  struct Row {
    std::string name;
    // Points at the tally's own histogram instead of copying it, so the tally must stay unchanged
    // while the rows are in use.
    const std::map<double, size_t>* h;
  };
  std::vector<Row> rows;
  for (const auto& p : tally.phases()) {
    // Empty histograms are left out because the code below reads `begin()` and `rbegin()` of each
    // row without checking.
    if (!p.us.empty()) rows.push_back({p.name, &p.us});
  }
  if (!tally.boot_us().empty()) rows.push_back({"whole boot", &tally.boot_us()});
  if (rows.empty()) return html + "<p>No boot reached a phase.</p>\n";

  // Phases span microseconds to seconds: a logarithmic axis over decades.
  double lo = 0, hi = 0;
  bool zero = false;
  for (const auto& r : rows) {
    for (const auto& [v, c] : *r.h) {
      // Zero has no logarithm. Such times are kept out of the range, and `x` puts them at the left
      // edge instead.
      if (v <= 0) {
        zero = true;
        continue;
      }
      // A `lo` of 0 means that no positive time has been met yet, which is unambiguous because
      // values of 0 or less never get this far.
      lo = lo == 0 ? v : std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // All times were 0: pretend a range around 1 us so that the logarithms below are defined.
  if (lo == 0) lo = hi = 1;
  // The range is widened to whole decades. Times from 3 to 2500 us give decades 0 to 4, an axis
  // from 1 us to 10 ms.
  int first_decade = static_cast<int>(std::floor(std::log10(lo)));
  int last_decade = static_cast<int>(std::ceil(std::log10(hi)));
  // When every time is the same exact power of ten, both ends coincide; a second decade keeps `x`
  // from dividing by zero.
  if (last_decade == first_decade) ++last_decade;
  constexpr double kLabel = 250, kPlot = 600, kRow = 26, kTop = 8, kAxis = 26;
  auto x = [&](double us) {
    if (us <= 0) return kLabel;
    // On decades 0 to 4, 100 us has t = 2 / 4 = 0.5 and lands at 250 + 300 = 550. The clamp holds
    // rounding errors inside the plot.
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
    double mn = h.begin()->first, mx = h.rbegin()->first;
    double q1 = HistogramQuantile(h, 0.25), med = HistogramQuantile(h, 0.5), q3 = HistogramQuantile(h, 0.75);
    const double y = kTop + kRow * static_cast<double>(i), mid = y + kRow / 2 - 2;
    char tip[320];
    // `snprintf` cuts a tip that is too long for the buffer, so a very long phase name costs
    // numbers at the end. Escaping comes after this, on the finished text.
    std::snprintf(tip, sizeof tip, "%s: min %.3f, q1 %.3f, median %.3f, q3 %.3f, max %.3f us (%zu boots)",
                  rows[i].name.c_str(), mn, q1, med, q3, mx, Total(h));
    svg += "<g class=\"box\" data-phase=\"" + HtmlEscape(rows[i].name) + "\"><title>" + HtmlEscape(tip) + "</title>";
    svg += "<text x=\"" + Num(kLabel - 8) + "\" y=\"" + Num(mid + 4) + "\" text-anchor=\"end\">" +
           HtmlEscape(Fit(rows[i].name, 36)) + "</text>";
    svg += "<line x1=\"" + Num(x(mn)) + "\" y1=\"" + Num(mid) + "\" x2=\"" + Num(x(mx)) + "\" y2=\"" + Num(mid) +
           "\" stroke=\"#555\"/>";
    // The same short upright line is drawn at both ends of the whisker.
    for (double w : {mn, mx}) {
      svg += "<line x1=\"" + Num(x(w)) + "\" y1=\"" + Num(mid - 6) + "\" x2=\"" + Num(x(w)) + "\" y2=\"" +
             Num(mid + 6) + "\" stroke=\"#555\"/>";
    }
    // When the quartiles coincide the box would have no width; at least 1.5 pixels keeps it
    // visible.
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
    // Only numbers go through the fixed buffer. The phase name, whose length is not bounded here,
    // is added as a string below.
    char line[256];
    std::snprintf(line, sizeof line, "<td class=\"num\">%zu</td><td class=\"num\">%.3f</td><td class=\"num\">%.3f</td>"
                  "<td class=\"num\">%.3f</td>", Total(*r.h), r.h->begin()->first, HistogramQuantile(*r.h, 0.5),
                  r.h->rbegin()->first);
    html += "<tr><td>" + HtmlEscape(r.name) + "</td>" + line + "</tr>\n";
  }
  return html + "</table><p class=\"note\">Times in microseconds of virtual time.</p>\n";
}

std::string FailureSection(const MatrixInfo& info, const std::vector<AxisView>& axes, const MatrixTally& tally) {
  std::vector<MatrixTally::Cause> causes = tally.FailureCauses();  // the largest first
  size_t failing = 0;
  for (const auto& c : causes) failing += c.count;
  std::string html = "<h2>Failures by cause</h2>\n";
  // Returning here also protects `causes.front()` below, which needs at least one cause.
  if (causes.empty()) return html + "<p class=\"pass\">Every scenario's boot ran to its end.</p>\n";
  html += "<p>" + std::to_string(failing) + " failing scenario" + (failing == 1 ? "" : "s") + " in " +
          std::to_string(causes.size()) + " cause" + (causes.size() == 1 ? "" : "s") + ".</p>\n";

  constexpr double kLabel = 420, kBar = 400, kRow = 20;
  // The first cause has the greatest count, so its bar has the full width and no other can exceed
  // it.
  const size_t largest = causes.front().count;
  std::string svg = "<svg class=\"causes\" width=\"" + Num(kLabel + kBar + 70) + "\" height=\"" +
                    Num(kRow * static_cast<double>(causes.size()) + 6) +
                    "\" role=\"img\" aria-label=\"failing scenarios per cause\">\n";
  for (size_t i = 0; i < causes.size(); ++i) {
    const auto& c = causes[i];
    const double y = 3 + kRow * static_cast<double>(i);
    // A rare cause stays visible: next to a largest of 1200, a count of 1 would be 0.33 pixels
    // wide and is drawn 2 wide.
    const double w = std::max(2.0, kBar * static_cast<double>(c.count) / static_cast<double>(largest));
    svg += "<g class=\"cause\"><title>" + HtmlEscape(c.cause) + ": " + std::to_string(c.count) + "</title>";
    svg += "<text x=\"" + Num(kLabel - 8) + "\" y=\"" + Num(y + 13) + "\" text-anchor=\"end\">" +
           HtmlEscape(Fit("#" + std::to_string(i + 1) + " " + c.cause, 64)) + "</text>";
    svg += "<rect x=\"" + Num(kLabel) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" + Num(kRow - 5) +
           "\" fill=\"" + FillOf(c.outcome) + "\"/>";
    svg += "<text x=\"" + Num(kLabel + w + 6) + "\" y=\"" + Num(y + 13) + "\">" + std::to_string(c.count) +
           "</text></g>\n";
  }
  html += svg + "</svg>\n";

  std::map<std::string, size_t> axis_values;
  // How many values each axis has in the whole matrix, undrawn ones included; this is what each
  // cluster is compared with below.
  for (const auto& a : axes) axis_values[a.key] = a.values.size();
  for (size_t i = 0; i < causes.size(); ++i) {
    const auto& c = causes[i];
    // The number in the id and heading is the one in the bar chart above, so a bar can be matched
    // with its cluster.
    html += "<div class=\"cluster\" id=\"cause-" + std::to_string(i + 1) + "\"><h3><span class=\"swatch\" "
            "style=\"background:" + std::string(FillOf(c.outcome)) + "\"></span>#" + std::to_string(i + 1) + " " +
            HtmlEscape(c.cause) + " <span class=\"count\">" + std::to_string(c.count) + " scenario" +
            (c.count == 1 ? "" : "s") + "</span></h3>\n";
    // Where the cluster lies: the axes on which it holds only some of the
    // values the matrix had.
    std::string where;
    for (const auto& a : GroupByAxis(info, c.values, One)) {
      // A cluster found at every value of an axis says nothing about that axis, so it is skipped:
      // 2 of 4 values are listed, 4 of 4 are not. An axis with a single value is never listed, and
      // a key unknown to `axis_values` reads as 0 and is skipped too.
      if (a.values.size() >= axis_values[a.key]) continue;
      // Taken from this cluster's boards alone, so the shortened names may differ from those in
      // the axis section when the cluster lies in a deeper folder.
      std::string folder = a.key == "board" ? CommonFolder(a.values) : "";
      where += "<li><code>" + HtmlEscape(a.key) + "</code>: ";
      // At most the first 8 values in reading order are spelled out; the rest become a number, so
      // 11 values end in "and 3 more".
      for (size_t k = 0; k < a.values.size() && k < 8; ++k) {
        where += (k ? ", " : "") + HtmlEscape(a.values[k].substr(folder.size())) + " (" +
                 std::to_string(Total(a.counts.at(a.values[k]))) + ")";
      }
      if (a.values.size() > 8) where += ", and " + std::to_string(a.values.size() - 8) + " more";
      where += " of " + std::to_string(axis_values[a.key]) + " values</li>";
    }
    html += where.empty() ? "<p class=\"note\">Spread over every value of every axis.</p>\n"
                          : "<p class=\"note\">Only at:</p><ul class=\"where\">" + where + "</ul>\n";
    if (!c.commands.empty()) {
      html += "<p class=\"note\">Reproduce with:</p>\n<pre class=\"commands\">";
      for (const auto& cmd : c.commands) html += HtmlEscape(cmd) + "\n";
      html += "</pre>\n";
    }
    // `commands` may hold fewer entries than the cause has scenarios, and the difference is stated
    // so that the list is not taken for complete.
    if (c.count > c.commands.size()) {
      html += "<p class=\"note\">... and " + std::to_string(c.count - c.commands.size()) +
              " more (the matrix's --json keeps every record).</p>\n";
    }
    html += "</div>\n";
  }
  return html;
}

}  // namespace

// The counts in the banner come from the failure causes: "ran to the end" is the total less their
// sum, not a lookup of the "ran" outcome.
std::string MatrixPageHtml(const MatrixInfo& info, const MatrixTally& tally, const std::string& summary) {
  size_t failing = 0;
  std::vector<MatrixTally::Cause> causes = tally.FailureCauses();
  for (const auto& c : causes) failing += c.count;
  const size_t total = tally.size();
  std::string title = "linkforge-sim " + MatrixHeader(info);
  std::string body = "<h1>" + HtmlEscape(title) + "</h1>\n";
  body += "<div class=\"banner " + std::string(failing ? "fail" : "pass") + "\">" + std::to_string(total) +
          " scenario" + (total == 1 ? "" : "s") + ": " + std::to_string(total - failing) + " ran to the end, " +
          std::to_string(failing) + " failing in " + std::to_string(causes.size()) + " cause" +
          (causes.size() == 1 ? "" : "s") + "</div>\n";
  // Grouped once and used twice: the axis section draws it, and the failure section measures the
  // clusters against it.
  std::vector<AxisView> axes = GroupByAxis(info, tally.OutcomesByValue(), Same);
  body += OutcomeSection(tally);
  body += AxisSection(axes, tally);
  body += PhaseSection(tally);
  body += FailureSection(info, axes, tally);
  // An empty summary leaves out its heading as well.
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
