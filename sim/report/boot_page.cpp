// The boot page: what a run's boots did, drawn for an engineer to look at.
// Everything it shows comes from the boot's outcome (OutcomeOf, worked out
// once per boot and shared with the other outputs); Add keeps what it draws.
// The causes (causes.cpp) are captions where their result is drawn, each
// element marked data-cause="KIND"; none is worked out here.
#include "sim/hw/pci_registers.h"
#include "sim/report/boot_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "sim/files/hex.h"
#include "sim/files/words.h"
#include "sim/hw/link_names.h"
#include "sim/outcome/checks.h"
#include "sim/report/html.h"
#include "sim/report/report_sections.h"

namespace sim {

using simreport::HtmlEscape;

namespace {

// Turns the outcomes of a run's boots into one HTML page with inline SVG charts. BootPage::Add
// derives the spans, marks and error steps from a boot's full lists, then keeps a trimmed copy of
// the outcome in views_; Html draws later from those views alone. The helpers in the unnamed
// namespace each return markup for one part of a view and share no state. Text is escaped where it
// enters the markup, so what a helper returns is joined as it stands and must not be escaped
// again.
std::string Fmt(const char* format, double v) {
  char buf[64];
  // The format must hold exactly one conversion for a double; output past 63 characters is cut,
  // and the buffer is terminated either way.
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// "12.5 us", "3.20 ms", "8.27 s"
std::string Duration(uint64_t ns) {
  // The limits are strict, so 999 prints as "999 ns" and 1000 already as "1.0 us".
  if (ns < 1000) return std::to_string(ns) + " ns";
  if (ns < 1000000) return Fmt("%.1f us", ns / 1e3);
  if (ns < 1000000000) return Fmt("%.2f ms", ns / 1e6);
  return Fmt("%.3f s", ns / 1e9);
}

std::string Speed(unsigned code) { return LinkSpeedText(code); }

// A value that may be absent: "-" when it is.
template <typename T>
std::string Str(const std::optional<T>& v) {
  // Zero is a value and prints as "0"; only an empty optional gives the dash. T must be a type
  // std::to_string takes.
  return v ? std::to_string(*v) : std::string("-");
}

std::string Esc(const std::string& s) { return HtmlEscape(s); }

// A few SVG shapes, as text.
struct Svg {
  // Shapes are appended here in call order, so a later one covers an earlier one. Callers also
  // write to it directly, for instance to open and close a group, and must keep the tags balanced
  // themselves.
  std::string body;
  double width, height;
  std::string label;

  Svg(double w, double h, std::string aria) : width(w), height(h), label(std::move(aria)) {}
  void Rect(double x, double y, double w, double h, const std::string& fill, const std::string& extra = "") {
    // A negative width is invalid in SVG, so it is drawn as zero. fill and extra go in unescaped:
    // they must be attribute text built by the caller, not text from a boot.
    body += "<rect x=\"" + Fmt("%.1f", x) + "\" y=\"" + Fmt("%.1f", y) + "\" width=\"" + Fmt("%.1f", std::max(w, 0.0)) +
            "\" height=\"" + Fmt("%.1f", h) + "\" fill=\"" + fill + "\"" + (extra.empty() ? "" : " " + extra) + "/>";
  }
  void Text(double x, double y, const std::string& text, const std::string& extra = "") {
    // Only the label is escaped; extra is raw attribute text, as in Rect.
    body += "<text x=\"" + Fmt("%.1f", x) + "\" y=\"" + Fmt("%.1f", y) + "\"" + (extra.empty() ? "" : " " + extra) + ">" +
            Esc(text) + "</text>";
  }
  void Line(double x1, double y1, double x2, double y2, const std::string& stroke, const std::string& extra = "") {
    body += "<line x1=\"" + Fmt("%.1f", x1) + "\" y1=\"" + Fmt("%.1f", y1) + "\" x2=\"" + Fmt("%.1f", x2) + "\" y2=\"" +
            Fmt("%.1f", y2) + "\" stroke=\"" + stroke + "\"" + (extra.empty() ? "" : " " + extra) + "/>";
  }
  // A title becomes the tooltip of the element that contains it, so callers open a group first,
  // call this, then draw the shapes it describes.
  void Title(const std::string& t) { body += "<title>" + Esc(t) + "</title>"; }
  // The picture fills its column down to 60 % of its own size; narrower
  // than that, it scrolls inside its own box.
  std::string Done() const {
    // The viewBox carries the chart's own units, and the browser scales it to the column between
    // the two width limits. Nothing in the object changes, so shapes may still be added after a
    // call.
    return "<div class=\"pic\"><svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" + Esc(label) +
           "\" viewBox=\"0 0 " + Fmt("%.0f", width) + " " + Fmt("%.0f", height) + "\" style=\"max-width:" +
           Fmt("%.0f", width) + "px;min-width:" + Fmt("%.0f", std::floor(width * 0.6)) + "px\">" + body + "</svg></div>\n";
  }
};

// A table wider than its column scrolls inside its own box.
std::string Wide(const std::string& table) { return "<div class=\"wide\">" + table + "</div>"; }

// Indexed by the same port number as kPortNames; the two arrays must keep one order, which is also
// the order of the LinkDownMask bits in HobTable.
const char* const kPortColor[4] = {"#3b6fd8", "#15a39a", "#8d5bd6", "#e07b24"};  // D1:F0, D1:F1, D1:F2, D6:F0
const char* const kPortNames[4] = {"00:01.0", "00:01.1", "00:01.2", "00:06.0"};

// --- phases ---------------------------------------------------------------

// The phase chart's axis: every stretch between two boundaries gets a width
// growing with the logarithm of its length, so a 2 us phase and an 8 s
// search both show, in order, on one broken axis.
struct BrokenAxis {
  std::vector<uint64_t> at;  // boundaries, ns
  std::vector<double> x;     // their positions
  double Map(uint64_t t) const {
    // upper_bound finds the first boundary after t, so a t equal to a boundary starts its own
    // stretch with f = 0 and lands exactly on that boundary's x. Times outside the axis are pinned
    // to its ends. With boundaries 0 and 2000, t = 1000 gives f = 0.5, halfway between their
    // positions.
    auto it = std::upper_bound(at.begin(), at.end(), t);
    if (it == at.begin()) return x.front();
    if (it == at.end()) return x.back();
    size_t i = (size_t)(it - at.begin()) - 1;
    double f = (double)(t - at[i]) / (double)(at[i + 1] - at[i]);
    return x[i] + f * (x[i + 1] - x[i]);
  }
};

BrokenAxis MakeAxis(std::vector<uint64_t> times, double left, double width) {
  std::sort(times.begin(), times.end());
  // Duplicates must go, since two equal boundaries would make Map divide by zero.
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // A stretch needs two ends: a lone 0, from a boot that took no time, becomes 0 and 1.
  if (times.size() < 2) times.push_back(times.empty() ? 1 : times.back() + 1);
  BrokenAxis a;
  a.at = times;
  std::vector<double> w;
  double total = 0;
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    double us = (times[i + 1] - times[i]) / 1000.0;
    // The constant gives even the shortest stretch a visible share. A 2 us stretch weighs 0.35 +
    // log10(3) = 0.83 and an 8 s one 0.35 + 6.90 = 7.25, so on a 560 px axis made of these two
    // they get about 57 and 503 px.
    w.push_back(0.35 + std::log10(1.0 + us));
    total += w.back();
  }
  double x = left;
  a.x.push_back(x);
  // Each position is the running sum of the scaled weights, so x has one entry more than w and the
  // last one falls at left + width, apart from rounding.
  for (double v : w) a.x.push_back(x += width * v / (total > 0 ? total : 1));
  return a;
}

std::string PhaseChart(const BootPage::View& v) {
  std::vector<uint64_t> times = {0, v.end_ns};
  // Every start, end and mark becomes a boundary, which is why Map later places the bars and marks
  // exactly on grid lines and not somewhere inside a stretch.
  for (const auto& s : v.spans) times.push_back(s.start_ns), times.push_back(s.end_ns);
  for (const auto& m : v.marks) times.push_back(m.second);
  const double left = 190, plot = 560, row = 20, top = 8;
  BrokenAxis axis = MakeAxis(times, left, plot);
  size_t rows = v.spans.size();
  // The height is the rows, then 40 px for tick labels and the note, then 14 px for each mark,
  // because the mark labels are stacked below the chart; a change to their spacing must change
  // this too.
  Svg svg(left + plot + 100, top + rows * row + 40 + 14 * v.marks.size(), "phase timeline");
  // Boundaries as faint grid lines, labelled where there is room.
  double last_label = -1e9;
  std::string last_text;
  for (size_t i = 0; i < axis.at.size(); ++i) {
    double x = axis.x[i];
    svg.Line(x, top, x, top + rows * row, "#e1e4e8");
    std::string text = axis.at[i] == 0 ? "0" : Duration(axis.at[i]);
    // Labels closer than 52 px would overlap, and two boundaries can round to the same text; in
    // both cases the grid line stays and the label is left out.
    if (x - last_label >= 52 && text != last_text) {
      svg.Text(x, top + rows * row + 14, text, "text-anchor=\"middle\" class=\"tick\"");
      last_label = x;
      last_text = text;
    }
    // A long stretch drawn short: the axis is broken there.
    if (i + 1 < axis.at.size() && axis.at[i + 1] - axis.at[i] >= 10000000) {
      // Two short slashes, centred on the stretch and lying across the bottom of the grid, show
      // the break.
      double mx = (x + axis.x[i + 1]) / 2, y = top + rows * row;
      svg.body += "<path d=\"M" + Fmt("%.1f", mx - 5) + " " + Fmt("%.1f", y + 4) + " l4 -8 M" + Fmt("%.1f", mx) + " " +
                  Fmt("%.1f", y + 4) + " l4 -8\" stroke=\"#57606a\" stroke-width=\"1.5\"/>";
    }
  }
  const char* fills[4] = {"#5b6b80", "#3b6fd8", "#15a39a", "#c9a227"};
  for (size_t r = 0; r < rows; ++r) {
    const auto& s = v.spans[r];
    double y = top + r * row;
    if (r % 2 == 0) svg.Rect(0, y, left + plot + 100, row, "#f6f8fa");
    svg.Text(8 + 12 * s.depth, y + 14, s.name, s.depth == 0 ? "font-weight=\"600\"" : "");
    double x0 = axis.Map(s.start_ns), x1 = axis.Map(s.end_ns);
    svg.body += "<g>";
    // The title opens the group that holds the bar, giving exact times where the drawn length is
    // only logarithmic.
    svg.Title(s.name + ": " + Duration(s.start_ns) + " to " + Duration(s.end_ns) + " (" + Duration(s.end_ns - s.start_ns) + ")" +
              (s.status.empty() ? "" : ", returned " + s.status));
    // A phase that took no time still gets a bar 1.5 px wide, and depths beyond the last colour
    // share it.
    svg.Rect(x0, y + 4, std::max(x1 - x0, 1.5), row - 8, fills[std::min(s.depth, 3)], "rx=\"2\"");
    svg.body += "</g>";
    // A phase that returned an error says so beside its bar.
    bool failed = !s.status.empty() && s.status != "EFI_SUCCESS";
    svg.Text(x1 + 4, y + 14, Duration(s.end_ns - s.start_ns) + (failed ? "  " + s.status : ""),
             failed ? "class=\"bad\"" : "class=\"dur\"");
  }
  for (size_t i = 0; i < v.marks.size(); ++i) {
    // Marks are drawn after the bars so they lie on top. Each label ends just left of its line and
    // sits one step lower than the last, so marks at the same time stay readable.
    const auto& [what, t] = v.marks[i];
    double x = axis.Map(t);
    svg.Line(x, top - 4, x, top + rows * row + 2, "#b3261e", "stroke-width=\"2\" stroke-dasharray=\"4 2\"");
    svg.Text(x - 4, top + rows * row + 44 + 14 * i, what + " at " + Duration(t),
             "text-anchor=\"end\" fill=\"#b3261e\" font-weight=\"600\"");
  }
  svg.Text(left, top + rows * row + 30, "broken axis: each stretch between two boundaries drawn by the log of its length",
           "class=\"note\"");
  return svg.Done();
}

// --- lanes ----------------------------------------------------------------

// A cause as the page shows it: its stable word, then its sentence.
template <typename E>
std::string Cause(const std::optional<E>& word, const std::string& text) {
  // Returns markup with both parts already escaped. A caller must not pass the result through Esc
  // again, or the bold tags would show as text.
  return "<b>" + Esc(Name(word)) + "</b>" + (text.empty() ? "" : " — " + Esc(text));
}

// "0-7", "3, 5": a list of numbers, runs joined.
std::string NumberList(const std::vector<unsigned>& list) {
  std::string s;
  for (size_t i = 0; i < list.size();) {
    size_t k = i;
    while (k + 1 < list.size() && list[k + 1] == list[k] + 1) ++k;
    // A run of three or more is joined with a dash and a run of two is listed: 0, 1, 2, 3, 5 gives
    // "0-3, 5", while 3, 4 gives "3, 4". The list must be ascending for runs to be found.
    s += (s.empty() ? "" : ", ") + std::to_string(list[i]) + (k > i + 1 ? "-" + std::to_string(list[k])
                                                              : k > i ? ", " + std::to_string(list[k]) : "");
    i = k + 1;
  }
  return s;
}

std::string LaneMap(const std::optional<PegOutcome>& peg) {
  if (!peg) return "<p class=\"skip\">InitPegPorts did not run.</p>";
  unsigned config = peg->lane_config;
  std::map<std::string, const PegPortOutcome*> ports;
  bool limits = false, lost = false;
  for (const auto& p : peg->ports) {
    // Holds pointers into peg->ports, which is const and outlives the map; a port missing here is
    // skipped both in the drawing and in the table.
    ports[p.name] = &p;
    // One port with a limit is enough to reserve the two extra text lines for the whole picture,
    // since all ports share the same bottom edge.
    limits |= p.speed_limit || p.width_limit;
    lost |= !p.lanes_lost.empty();
  }
  const double box = 30, gap = 4, x0 = 10, group_gap = 34, y0 = 24;
  // Under each port: its name, link and reason; with a trained link, the
  // words of what bounded its speed and width.
  const double bottom = y0 + box + (limits ? 84 : 54);
  // Device 6 starts after the sixteen lane boxes and a gap: 10 + 16 * 34 + 34 = 588.
  double d6x = x0 + 16 * (box + gap) + group_gap;
  Svg svg(d6x + 4 * (box + gap) + 10, bottom + (config == 1 ? 24 : 10), "lane map");
  svg.Text(x0, 14, "device 1: 16 lanes (PegLaneConfig " + std::to_string(config) + ")", "font-weight=\"600\"");
  svg.Text(d6x, 14, "device 6: 4 lanes", "font-weight=\"600\"");
  const char* const kLost = "#b3261e";
  if (lost) {
    const double lx = x0 + 9 * (box + gap);
    svg.Rect(lx, 4, 12, 12, "#fbe4e2", std::string("stroke=\"") + kLost + "\" stroke-dasharray=\"3 2\" rx=\"2\"");
    svg.Text(lx + 18, 14, "lane lost to a lane fault", std::string("fill=\"") + kLost + "\"");
  }
  // Per port: the lanes it owns, the first lane, and how many trained (the
  // lanes a lane fault took marked lost).
  auto draw_group = [&](int port, double x, unsigned first, unsigned count, unsigned lane_base) {
    auto it = ports.find(kPortNames[port]);
    if (it == ports.end()) return;
    const PegPortOutcome& p = *it->second;
    // A port whose link is down counts as zero trained lanes, so none of its boxes is filled
    // whatever its width field says.
    unsigned width = p.link_up ? p.width : 0;
    unsigned drawn = 0;  // trained lanes drawn so far
    // Used only as a buffer for shapes, its size is irrelevant. The lost lanes collect here so
    // that they can go into one group with one tooltip after the loop.
    Svg lost_lanes(0, 0, "");
    for (unsigned i = 0; i < count; ++i) {
      // first is the port's first lane and lane_base the lane drawn at x, so ports of one device
      // line up side by side.
      double lx = x + (first - lane_base + i) * (box + gap);
      unsigned lane = first + i;
      if (std::find(p.lanes_lost.begin(), p.lanes_lost.end(), lane) != p.lanes_lost.end()) {
        lost_lanes.Rect(lx, y0, box, box, "#fbe4e2",
                        std::string("stroke=\"") + kLost + "\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\" rx=\"3\" class=\"lost-lane\"");
        lost_lanes.Line(lx + 4, y0 + box - 4, lx + box - 4, y0 + 4, kLost, "stroke-width=\"1\" opacity=\"0.5\"");
        lost_lanes.Text(lx + box / 2, y0 + 19, std::to_string(lane), std::string("text-anchor=\"middle\" fill=\"") + kLost + "\"");
        continue;
      }
      // With lost lanes the filled boxes are counted, not taken by position: a port on lanes 0-7
      // that lost lane 1 and trained at x4 fills 0, 2, 3 and 4. Which lanes are lost comes from
      // lanes_lost, matched by lane number.
      bool trained = p.lanes_lost.empty() ? i < width : drawn < width;
      drawn += trained;
      svg.Rect(lx, y0, box, box, trained ? kPortColor[port] : "#ffffff",
               std::string("stroke=\"") + kPortColor[port] + "\" stroke-width=\"1.5\" rx=\"3\"");
      svg.Text(lx + box / 2, y0 + 19, std::to_string(lane),
               std::string("text-anchor=\"middle\" fill=\"") + (trained ? "#fff" : "#555") + "\"");
    }
    // An empty group with a tooltip would be pointless, so ports without lost lanes add nothing
    // here.
    if (!lost_lanes.body.empty()) {
      svg.body += "<g class=\"lost-lanes\">";
      svg.Title(std::string(kPortNames[port]) + ": " + p.width_limit_text);
      svg.body += lost_lanes.body + "</g>";
    }
    double gx = x + (first - lane_base) * (box + gap), gw = count * (box + gap) - gap;
    svg.Line(gx, y0 + box + 8, gx + gw, y0 + box + 8, kPortColor[port], "stroke-width=\"3\"");
    std::string cls = Name(p.cls);
    std::string link = p.link_up ? Speed(p.speed) + " x" + std::to_string(width) : "no link";
    svg.Text(gx, y0 + box + 24, std::string(kPortNames[port]) + " (x" + std::to_string(count) + " lanes)",
             std::string("font-weight=\"600\" fill=\"") + kPortColor[port] + "\"");
    svg.Text(gx, y0 + box + 39, link + ", " + cls);
    svg.Text(gx, y0 + box + 54, Name(p.reason), "class=\"note\"");
    // The speed and width words sit at 69 and 84 px below the boxes, the room that bottom reserved
    // when some port has a limit.
    if (p.speed_limit) svg.Text(gx, y0 + box + 69, "speed: " + std::string(Name(*p.speed_limit)), "class=\"note\"");
    if (p.width_limit) {
      svg.Text(gx, y0 + box + 84, "width: " + std::string(Name(*p.width_limit)),
               p.lanes_lost.empty() ? "class=\"note\"" : std::string("class=\"note\" fill=\"") + kLost + "\"");
    }
  };
  // Which port owns each lane of device 1, as the model splits them.
  std::vector<std::pair<int, std::pair<unsigned, unsigned>>> groups;  // port, first lane, count
  // Ownership is held per pair of lanes, so each bundle_owner entry is read twice, and
  // neighbouring lanes of one owner merge into a span. Owners 0,0,0,0,1,1,2,2 give port 0 lanes
  // 0-7, port 1 lanes 8-11 and port 2 lanes 12-15. An owner must be a valid index into kPortNames
  // and kPortColor.
  for (unsigned lane = 0; lane < 16; ++lane) {
    int owner = peg->bundle_owner[lane / 2];
    if (groups.empty() || groups.back().first != owner) groups.push_back({owner, {lane, 0}});
    ++groups.back().second.second;
  }
  for (const auto& [port, span] : groups) draw_group(port, x0, span.first, span.second, 0);
  // The port of device 6 has its own four lanes, numbered from 0 again, and takes no part in the
  // split above.
  draw_group(3, d6x, 0, 4, 0);
  if (config == 1) {
    svg.Text(x0, bottom + 18, "PegLaneConfig 1 has no split rule of its own: the table keeps x16 / x8 / x4", "class=\"note\"");
  }
  std::string out = svg.Done();
  // Each port in words, its reason and what bounded its link on rows of
  // their own under it.
  std::string table = "<table class=\"ports\"><thead><tr><th>port</th><th>present</th><th>class</th><th>link</th>"
                      "<th>Link Disable</th><th>hidden</th></tr></thead>";
  // text goes in as markup, because its callers pass the result of Cause.
  auto caption = [](const char* kind, const std::string& text) {
    return std::string("<tr class=\"cause\" data-cause=\"") + kind + "\"><td></td><td colspan=\"5\" class=\"text why\">" +
           text + "</td></tr>";
  };
  for (int i = 0; i < 4; ++i) {
    auto it = ports.find(kPortNames[i]);
    if (it == ports.end()) continue;
    const PegPortOutcome& p = *it->second;
    std::string link = p.link_up ? Speed(p.speed) + " x" + std::to_string(p.width) : "down";
    const std::string& reason = p.reason_text;
    // Each port gets a table body of its own, so the style's striping shades a port together with
    // the reason and limit rows under it.
    table += std::string("<tbody><tr><td><span class=\"swatch\" style=\"background:") + kPortColor[i] + "\"></span>" +
             kPortNames[i] + "</td><td>" + (p.present ? "yes" : "no") + "</td><td>" + Esc(Name(p.cls)) +
             "</td><td>" + Esc(link) + "</td><td>" + (p.link_disabled ? "set" : "clear") + "</td><td>" +
             (p.hidden ? "yes" : "no") + "</td></tr>";
    if (!reason.empty()) table += "<tr><td></td><td colspan=\"5\" class=\"text why\">" + Esc(reason) + "</td></tr>";
    if (p.speed_limit) table += caption("speed_limit", "speed limit " + Cause(p.speed_limit, p.speed_limit_text));
    if (p.width_limit) table += caption("width_limit", "width limit " + Cause(p.width_limit, p.width_limit_text));
    table += "</tbody>";
  }
  out += Wide(table + "</table>");
  out += "<p>PortDisableMask " + std::to_string(peg->disable_mask);
  if (peg->wait_ran) {
    // passes and stalls mean something only when the wait ran, hence the separate sentence below
    // for a wait that did not.
    out += "; link wait: " + std::to_string(peg->passes) + " passes, " + std::to_string(peg->stalls) + " stalls (" +
           Duration(peg->stall_us * 1000) + ")";
  } else {
    out += "; the link wait did not run";
  }
  return out + "</p>";
}

// --- preset search ----------------------------------------------------------

std::string HeatColor(double f) {
  // white to deep blue
  f = std::clamp(f, 0.0, 1.0);
  // Each channel falls in a straight line from 255: f = 0 gives #ffffff, f = 0.5 gives #90a9d4 and
  // f = 1 gives #2154aa. The clamp above keeps the channels within two hex digits.
  int r = (int)(255 - f * (255 - 33)), g = (int)(255 - f * (255 - 84)), b = (int)(255 - f * (255 - 170));
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

std::string SearchMap(const BootPage::View& v) {
  const Gen3Outcome& g = v.outcome.gen3;
  // Why no bundle was searched, above whatever the map draws.
  std::string why;
  if (g.search_limit) {
    why = "<p class=\"cause\" data-cause=\"search_limit\">presets not searched: " +
          Cause(g.search_limit, g.search_limit_text) + "</p>";
  }
  // The reason still follows the message, so a page without bundles can say what prevented the
  // search.
  if (g.bundles.empty()) return "<p class=\"skip\">No bundle was searched or re-applied.</p>" + why;
  std::vector<const Gen3BundleOutcome*> rows;
  for (const auto& b : g.bundles) rows.push_back(&b);
  const char* parts[4] = {"table", "off 0", "off 1", "total"};
  const double label = 150, cell = 38, ch = 24, top = 44, cand_gap = 10;
  double grid = 3 * (4 * cell + cand_gap);
  Svg svg(label + grid + 10, top + rows.size() * ch + 26, "Gen3 preset search heat map");
  // Column heads: the three candidates, each with its three sums and total.
  // Each kind of sum on its own scale, from its smallest to its largest value.
  unsigned max_part[4] = {0, 0, 0, 0}, min_part[4] = {~0u, ~0u, ~0u, ~0u};
  for (const Gen3BundleOutcome* b : rows) {
    for (const auto& c : b->candidates) {
      unsigned v[4] = {c.table, c.offset[0], c.offset[1], c.total()};
      for (int p = 0; p < 4; ++p) max_part[p] = std::max(max_part[p], v[p]), min_part[p] = std::min(min_part[p], v[p]);
    }
  }
  auto shade = [&](int p, unsigned v) {
    // Equal bounds would divide by zero below, so a column kind with one single value gets a fixed
    // middle shade. Otherwise the smallest value gets 0.12, not white, and the largest 1: with
    // bounds 10 and 30, a sum of 20 gives 0.12 + 0.44 = 0.56.
    if (max_part[p] == min_part[p]) return 0.6;
    return 0.12 + 0.88 * (double)(v - min_part[p]) / (double)(max_part[p] - min_part[p]);
  };
  // The columns follow the order in which ties are decided, as the legend below says, so of two
  // equal totals the one further left is preferred. A candidate with some other preset gets no
  // column.
  const unsigned order[3] = {7, 3, 5};
  for (unsigned k = 0; k < 3; ++k) {
    double x = label + k * (4 * cell + cand_gap);
    svg.Text(x + 2 * cell, 14, "preset " + std::to_string(order[k]), "text-anchor=\"middle\" font-weight=\"600\"");
    for (unsigned p = 0; p < 4; ++p) svg.Text(x + p * cell + cell / 2, 34, parts[p], "text-anchor=\"middle\" class=\"tick\"");
  }
  std::string errors_table;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Gen3BundleOutcome& b = *rows[r];
    double y = top + r * ch;
    unsigned bundle = b.bundle;
    svg.Text(4, y + 16, "bundle " + std::to_string(bundle) + " · 00:01." + std::to_string(b.function) + "/" +
                            std::to_string(b.port_bundle));
    // Such a bundle has no sums to show, so one bar with a sentence replaces its cells, and the
    // continue also keeps it out of the table of error steps.
    if (b.mode != Gen3Mode::kSearched) {
      svg.Rect(label, y + 1, grid - cand_gap, ch - 2, "#f0f2f5", "rx=\"3\"");
      svg.Text(label + 8, y + 16,
               b.mode == Gen3Mode::kUntouched
                   ? std::string("untouched: never equalized, no margin test")
                   : Name(b.mode) + std::string(": preset ") + Str(b.winner) + " from the saved record, no margin test",
               "class=\"note\"");
      continue;
    }
    std::map<unsigned, const Gen3Candidate*> by_preset;
    for (const auto& c : b.candidates) by_preset[c.preset] = &c;
    // 99 matches none of the three presets, so no cell is outlined when there is no winner.
    unsigned winner = b.winner ? *b.winner : 99;
    // The candidates whose total ties the winner's, as the report names them.
    std::set<unsigned> tied(b.tied.begin(), b.tied.end());
    for (unsigned k = 0; k < 3; ++k) {
      double x = label + k * (4 * cell + cand_gap);
      // count is asked first because operator[] would insert a null entry for a missing preset,
      // and by_preset is used again below to choose the error steps.
      const Gen3Candidate* c = by_preset.count(order[k]) ? by_preset[order[k]] : nullptr;
      unsigned values[4] = {0, 0, 0, 0};
      if (c) values[0] = c->table, values[1] = c->offset[0], values[2] = c->offset[1], values[3] = c->total();
      for (unsigned p = 0; p < 4; ++p) {
        // A missing candidate has no shade; its four cells turn grey with a dash, and the tooltip
        // gives the reason if the preset is listed as untried.
        double f = c ? shade(p, values[p]) : 0;
        std::string extra = "stroke=\"#fff\"";
        svg.body += "<g>";
        bool untried = std::find(b.untried.begin(), b.untried.end(), order[k]) != b.untried.end();
        svg.Title("bundle " + std::to_string(bundle) + ", preset " + std::to_string(order[k]) + ", " + parts[p] + ": " +
                  (untried ? "never tried: " + std::string(Name(b.untried_why)) : std::to_string(values[p])));
        svg.Rect(x + p * cell, y, cell, ch, c ? HeatColor(f) : "#eeeeee", extra);
        svg.body += "</g>";
        // Text turns white once the shade passes 0.55, where the blue becomes too dark for black
        // digits.
        svg.Text(x + p * cell + cell / 2, y + 16, c ? std::to_string(values[p]) : "-",
                 std::string("text-anchor=\"middle\" fill=\"") + (f > 0.55 ? "#fff" : "#1b1f24") + "\"" +
                     (p == 3 ? " font-weight=\"600\"" : ""));
      }
      if (!c) continue;
      double tx = x + 3 * cell;
      if (order[k] == winner) {
        // The outline is drawn after the cells, so the fill of the total cell does not cover it,
        // and it is inset by half its stroke to stay inside the cell.
        svg.Rect(tx + 1.5, y + 1.5, cell - 3, ch - 3, "none",
                 "stroke=\"#e8a200\" stroke-width=\"3\" rx=\"2\" data-winner=\"bundle " + std::to_string(bundle) + " preset " +
                     std::to_string(winner) + "\"");
      } else if (tied.count(order[k])) {
        svg.Rect(tx + 1.5, y + 1.5, cell - 3, ch - 3, "none",
                 "stroke=\"#e8a200\" stroke-width=\"2\" stroke-dasharray=\"3 2\" rx=\"2\"");
      }
    }
    std::string errors;
    // v.errors is indexed by bundle number, not by row, and may be shorter than the bundle numbers
    // in use.
    if (bundle < v.errors.size()) {
      for (const auto& e : v.errors[bundle]) {
        // Error steps of a preset without a candidate in this row are left out, so the table
        // speaks only of presets whose sums are drawn.
        if (!by_preset.count(e.preset)) continue;
        std::string steps;
        for (size_t i = 0; i < e.steps.size();) {
          size_t k = i;
          while (k + 1 < e.steps.size() && e.steps[k + 1] == e.steps[k] + 1) ++k;
          // Runs are joined even when they hold two steps: 4, 5, 9 gives "4-5,9", unlike
          // NumberList, which lists a pair.
          steps += (steps.empty() ? "" : ",") + std::to_string(e.steps[i]) +
                   (k > i ? "-" + std::to_string(e.steps[k]) : "");
          i = k + 1;
        }
        errors += "<td class=\"mono\">" + std::to_string(e.preset) + ": " + (steps.empty() ? "none" : steps) + "</td>";
      }
    }
    errors_table += "<tr><td>bundle " + std::to_string(bundle) + "</td>" + errors + "</tr>";
  }
  double ly = top + rows.size() * ch + 18;
  svg.Rect(label, ly - 11, 14, 14, "none", "stroke=\"#e8a200\" stroke-width=\"3\"");
  svg.Text(label + 20, ly, "winner");
  svg.Rect(label + 80, ly - 11, 14, 14, "none", "stroke=\"#e8a200\" stroke-width=\"2\" stroke-dasharray=\"3 2\"");
  svg.Text(label + 100, ly, "tie with the winner (ties go to the earlier candidate: 7, then 3, then 5)");
  std::string out = why + svg.Done();
  // Candidates a searched bundle never tried, bundles of one cause on one line.
  std::vector<std::pair<std::string, std::vector<unsigned>>> untried;
  for (const Gen3BundleOutcome* b : rows) {
    if (b->untried.empty()) continue;
    // The whole sentence serves as the grouping key, so bundles share a line only if their
    // presets, reason word and explanation all agree. It is markup already and goes into the page
    // as it is.
    std::string what = (b->untried.size() == 1 ? "preset " : "presets ") + NumberList(b->untried) + " never tried: " +
                       Cause(b->untried_why, b->untried_text);
    auto it = std::find_if(untried.begin(), untried.end(), [&](const auto& u) { return u.first == what; });
    // insert returns the position of the new entry, so the bundle is added the same way whether
    // the sentence is new or known; sentences keep the order in which they first appear.
    if (it == untried.end()) it = untried.insert(untried.end(), {what, {}});
    it->second.push_back(b->bundle);
  }
  for (const auto& [what, list] : untried) {
    out += "<p class=\"cause\" data-cause=\"untried\">" + std::string(list.size() == 1 ? "bundle " : "bundles ") +
           NumberList(list) + ": " + what + "</p>";
  }
  if (!errors_table.empty()) {
    out += "<details><summary>stress steps where errors appeared, per bundle and candidate</summary>" +
           Wide("<table class=\"compact\"><tr><th></th><th colspan=\"3\" class=\"text\">preset: steps (code-table or "
                "parameter shift) whose errors were read or that lost 8 GT/s</th></tr>" + errors_table + "</table>") +
           "</details>";
  }
  out += "<p class=\"note\">Stress: " + Esc(MarginBundleRule()) + ". A row is the interface bundle the stress "
         "went to, with the port and its own bundle number.</p>";
  return out;
}

// --- settling -------------------------------------------------------------

std::string SettlingMap(const BootOutcome& o) {
  std::string out;
  for (const auto& s : o.gen3.settling) {
    // Devices without a pass draw nothing. If that holds for all of them the result is an empty
    // string, which Html takes to mean that the scan did not run.
    if (s.passes == 0) continue;
    // A boot that halted is shown as not settled, even if this device's own flag says otherwise.
    std::string head = "device " + std::to_string(s.device) + ": " + std::to_string(s.passes) + " passes, " +
                       (!o.halt && s.settled ? "settled" : "not settled");
    out += "<h3>" + Esc(head) + "</h3>";
    const auto& lanes = s.lane;
    const double label = 50, cw = 128, rh = 16, top = 30;
    // Each parameter on its own scale: the values read by every lane.
    unsigned lo[kLaneParamReceiverCount], hi[kLaneParamReceiverCount];
    for (unsigned k = 0; k < kLaneParamReceiverCount; ++k) {
      // Starts with the bounds crossed, so they are still crossed afterwards if no lane read or
      // wrote this parameter; the full range is used then.
      lo[k] = kSettleSampleMask, hi[k] = 0;
      for (const auto& lane : lanes) {
        for (unsigned val : lane[k].seen) lo[k] = std::min(lo[k], val), hi[k] = std::max(hi[k], val);
        if (lane[k].written) {
          unsigned w = *lane[k].written;
          lo[k] = std::min(lo[k], w), hi[k] = std::max(hi[k], w);
        }
      }
      if (lo[k] > hi[k]) lo[k] = 0, hi[k] = kSettleSampleMask;
      // Widens a narrow range evenly so that at has a divisor of at least 6: readings 10 and 11
      // become 9-12, 8-13, then 7-14. At 0 only the upper bound moves. kSettleSampleMask must be 6
      // or more, or the loop would not end.
      while (hi[k] - lo[k] < 6) {
        if (lo[k] > 0) --lo[k];
        if (hi[k] < kSettleSampleMask) ++hi[k];
      }
    }
    Svg svg(label + kLaneParamReceiverCount * cw + 10, top + lanes.size() * rh + 24, "settling scan device " + std::to_string(s.device));
    for (unsigned k = 0; k < kLaneParamReceiverCount; ++k) {
      svg.Text(label + k * cw + cw / 2, 12, "parameter " + std::to_string(kLaneParamReceiverFirst + k), "text-anchor=\"middle\" font-weight=\"600\"");
      svg.Text(label + k * cw + 6, 25, std::to_string(lo[k]), "text-anchor=\"middle\" class=\"tick\"");
      svg.Text(label + k * cw + cw - 40, 25, std::to_string(hi[k]), "text-anchor=\"middle\" class=\"tick\"");
    }
    for (size_t l = 0; l < lanes.size(); ++l) {
      double y = top + l * rh;
      if (l % 2 == 0) svg.Rect(0, y, label + kLaneParamReceiverCount * cw, rh, "#f6f8fa");
      svg.Text(4, y + 12, "lane " + std::to_string(l));
      for (unsigned k = 0; k < kLaneParamReceiverCount; ++k) {
        const SettleOutcome::Param& p = lanes[l][k];
        // The scale is 82 px of the 128 px column; the remainder holds the written value, and the
        // tick for the upper bound above stands at the scale's right end.
        double x = label + k * cw + 6, w = cw - 46;
        auto at = [&](unsigned value) { return x + w * (double)(value - lo[k]) / (double)(hi[k] - lo[k]); };
        svg.Line(x, y + 8, x + w, y + 8, "#c5cad1");
        std::string seen;
        for (unsigned val : p.seen) {
          double px = at(val);
          svg.body += "<circle cx=\"" + Fmt("%.1f", px) + "\" cy=\"" + Fmt("%.1f", y + 8) + "\" r=\"2.6\" fill=\"#3b6fd8\"/>";
          seen += (seen.empty() ? "" : ", ") + std::to_string(val);
        }
        // Only a parameter with a written value has a tooltip, and the readings appear in it in
        // the order they were recorded. The bar is drawn after the dots so that it stays visible
        // where they coincide.
        if (p.written) {
          double px = at(*p.written);
          svg.body += "<g>";
          svg.Title("lane " + std::to_string(l) + " parameter " + std::to_string(kLaneParamReceiverFirst + k) + ": read " + seen + "; median " +
                    std::to_string(*p.written) + " written");
          svg.Rect(px - 1.5, y + 1, 3, rh - 2, "#d1361f");
          svg.body += "</g>";
          svg.Text(x + w + 6, y + 12, std::to_string(*p.written), "class=\"mono\"");
        }
      }
    }
    double ly = top + lanes.size() * rh + 16;
    svg.body += "<circle cx=\"" + Fmt("%.1f", label + 6) + "\" cy=\"" + Fmt("%.1f", ly - 4) + "\" r=\"3\" fill=\"#3b6fd8\"/>";
    svg.Text(label + 14, ly, "a value read (each parameter on the scale of the values read)");
    svg.Rect(label + 380, ly - 11, 3, 12, "#d1361f");
    svg.Text(label + 388, ly, "the median written, its value at the right");
    out += svg.Done();
  }
  return out;
}

// --- devices --------------------------------------------------------------

const char* ClassName(unsigned cls) {
  // The base and subclass pair is tried first, and only then the base class alone: an NVMe
  // controller is named exactly, while another storage subclass such as 0x0106 falls through to
  // "storage".
  switch (kClassBaseSub.Of(cls)) {
    case 0x0300: return "VGA controller";
    case 0x0380: return "display controller";
    case 0x0604: return "PCI bridge";
    case 0x0200: return "Ethernet controller";
    case 0x0108: return "NVMe controller";
  }
  switch (kClassBase.Of(cls)) {
    case 0x01: return "storage";
    case 0x02: return "network";
    case 0x03: return "display";
    case 0x04: return "multimedia";
    case 0x06: return "bridge";
    case 0x0C: return "serial bus";
  }
  return "device";
}

// One function in the tree that DeviceTree builds and TreeLines prints. A node can come into being
// merely as a step on the way to a deeper one; info then stays empty until the function itself is
// listed.
struct TreeNode {
  std::string name;  // "01.0" for a root function, "00.0" behind a bridge
  std::string bus;   // the temporary bus number its children were reached at
  std::string info;
  std::vector<TreeNode> children;
};

// Finds a child by name or appends it, so a path seen twice leads to the same node. The reference
// points into the vector and is valid only until another child is added to the same parent.
TreeNode& Child(TreeNode& n, const std::string& name) {
  for (auto& c : n.children) {
    if (c.name == name) return c;
  }
  n.children.push_back({name, "", "", {}});
  return n.children.back();
}

// lspci -tv layout: a node, its bus in brackets, its children joined with
// +- and \- under one another.
std::vector<std::string> TreeLines(const TreeNode& n) {
  std::string head = n.name + (n.children.empty() || n.bus.empty() ? "" : "-[" + n.bus + "]");
  // Only a leaf prints its info; a node with children gives its name and bus and leaves the rest
  // of the line to the first child.
  if (n.children.empty()) return {head + (n.info.empty() ? "" : "  " + n.info)};
  std::vector<std::string> out;
  for (size_t i = 0; i < n.children.size(); ++i) {
    auto lines = TreeLines(n.children[i]);
    bool last = i + 1 == n.children.size();
    std::string pad(head.size(), ' ');
    for (size_t k = 0; k < lines.size(); ++k) {
      std::string lead;
      // The connector for a child's first line: "----" for an only child, "-+-" where several
      // begin, " +-" in the middle and " \-" at the last. Continuation lines use a lead of the
      // same width, with a bar while more siblings follow, so columns stay aligned.
      if (k == 0) lead = n.children.size() == 1 ? "----" : i == 0 ? "-+-" : last ? " \\-" : " +-";
      else lead = n.children.size() == 1 ? "    " : last ? "   " : " | ";
      // The head is printed once, on the very first line; the others get blanks of equal length. A
      // bridge "01.0-[01]" with one child becomes "01.0-[01]----00.0" followed by the child's
      // info.
      out.push_back((i == 0 && k == 0 ? head : pad) + lead + lines[k]);
    }
  }
  return out;
}

std::string DeviceTree(const std::optional<SizingOutcome>& sizing) {
  if (!sizing) return "<p class=\"skip\">SelectGraphicsAndMmio did not run.</p>";
  const SizingOutcome& s = *sizing;
  TreeNode root{"-[0000:00]", "", "", {}};
  for (const auto& f : s.found) {
    const std::string &path = f.path, &at = f.at;
    std::vector<std::string> parts;
    // Splits the path at each slash. The condition includes the end of the string so the last part
    // is taken too, and p = q + 1 then moves past the end and stops the loop.
    for (size_t p = 0; p <= path.size();) {
      size_t q = path.find('/', p);
      if (q == std::string::npos) q = path.size();
      parts.push_back(path.substr(p, q - p));
      p = q + 1;
    }
    // Walks down from the root, creating missing nodes. The pointers stay good because each step
    // adds only to the children of the node it stands on, and the walk never returns to an upper
    // level within one path.
    TreeNode* n = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
      // The first part carries its bus, which the root line shows already, so "00:01.0" becomes
      // "01.0". Parts behind a bridge are used whole.
      std::string name = i == 0 && parts[0].size() > 3 ? parts[0].substr(3) : parts[i];
      TreeNode* parent = n;
      n = &Child(*n, name);
      // The bus a function was reached at is the bus behind its parent, so "02:00.0" puts 02 in
      // the parent's brackets. Functions directly on the root do not change the root's label.
      if (i + 1 == parts.size() && i > 0) parent->bus = at.substr(0, 2);
    }
    std::string bars;
    for (const auto& b : f.probes) {
      bars += " [" + Hex(b.offset, 2) + " " + b.kind + (b.size ? " " + SizeNameBinary(b.size) : "") + "]";
    }
    n->info = std::string(ClassName(f.class_code)) + " " + Hex(f.class_code, 6) + " at " + at + bars;
  }
  // lspci's order: by device and function number at each level.
  auto sort = [](auto&& self, TreeNode& n) -> void {
    // Sorting moves nodes about, so it has to wait until the walks above no longer hold pointers
    // into the tree. The lambda takes itself as an argument in order to recurse.
    std::sort(n.children.begin(), n.children.end(), [](const TreeNode& a, const TreeNode& b) { return a.name < b.name; });
    for (auto& c : n.children) self(self, c);
  };
  sort(sort, root);
  std::string out = "<pre class=\"tree\">";
  auto lines = TreeLines(root);
  // The root line reads "-[0000:00]-+-...": lspci's own start.
  for (auto& l : lines) out += Esc(l) + "\n";
  out += "</pre>";
  // The four accumulators as bars, against the MMIO size written.
  const char* names[kSizingScans] = {"PCH bridge 00:1e.0", "PCH root ports 00:1c.x", "PEG ports", "internal graphics"};
  // Starting at 1 keeps the division below defined when all four accumulators are zero.
  uint64_t most = 1;
  for (uint32_t a : s.accumulators) most = std::max<uint64_t>(most, a);
  Svg svg(760, 4 * 22 + 30, "memory BAR accumulators");
  for (int i = 0; i < 4; ++i) {
    uint64_t v = s.accumulators[i];
    double y = 4 + i * 22;
    svg.Text(4, y + 14, names[i]);
    // The largest accumulator fills 340 px and the others are in proportion; a zero still shows as
    // a grey sliver of 1 px. The names above follow the order of the SizingScan values, which
    // index the accumulators.
    svg.Rect(170, y + 3, std::max(1.0, 340.0 * v / most), 14, v ? "#3b6fd8" : "#d0d4da", "rx=\"2\"");
    svg.Text(170 + std::max(1.0, 340.0 * v / most) + 6, y + 14, SizeNameBinary(v) + " (" + Hex(v, 8) + ")", "class=\"mono\"");
  }
  svg.Text(4, 4 * 22 + 22, "total " + SizeNameBinary(s.total) + "; MmioSize written: " + Str(s.mmio_size) + " MB",
           "font-weight=\"600\"");
  out += svg.Done();
  std::string table = "<table>";
  if (s.mmio_size) {
    table += "<tr data-cause=\"mmio_row\"><td>MmioSize</td><td class=\"text\"><b>" +
             std::to_string(*s.mmio_size) + " MB</b>" + (s.mmio_row.empty() ? "" : ": " + Esc(s.mmio_row)) + "</td></tr>";
  }
  table += "<tr><td>VGA route</td><td class=\"text\">" +
                      Esc(s.vga_routes.empty() ? "none" : s.vga_routes[0]) + " (DisplayFound " +
                      std::to_string(s.display_found) + ")</td></tr>";
  table += "<tr><td>internal graphics</td><td class=\"text\"><b>" +
           std::string(!s.igd_present ? "absent" : s.igd_enabled ? "enabled" : "disabled") + "</b>: " + Esc(s.rule) +
           "</td></tr>";
  table += "<tr><td>temporary bus numbers</td><td class=\"text\">" +
           std::string(s.bus_holders.empty() ? "all cleared" : "<span class=\"fail\">left on a bridge</span>") + " (" +
           std::to_string(s.bridges_checked) + " bridges checked); BARs " +
           (s.bars_changed.empty() ? "all as found" : "<span class=\"fail\">changed</span>") + " (" +
           std::to_string(s.bars_checked) + " checked)</td></tr></table>";
  return out + Wide(table);
}

// --- DMI ------------------------------------------------------------------

std::string DmiLink(const DmiOutcome& d) {
  // Without the window there are no link registers to interpret, so nothing below is drawn.
  if (!d.placed) return "<p class=\"skip\">The DMI window was not placed.</p>";
  std::string out = "<p>DMI link: <b>" + Esc(Speed(kLinkStatusSpeed.Of(d.link_status))) + " x" + std::to_string(kLinkStatusWidth.Of(d.link_status)) +
                    "</b> (capable of " + Esc(Speed(kLinkCapabilitiesSpeed.Of(d.link_capabilities))) + "), " + std::to_string(d.retrains) +
                    " retrains" + (kLinkStatusTraining.Of(d.link_status) != 0 ? ", <span class=\"fail\">still training</span>" : "") +
                    "; DmiGen2Enable " + Str(d.gen2_after) + "; Extended VC Count " + std::to_string(d.extended_vc_count) +
                    "</p>";
  Svg svg(460, 4 * 24 + 28, "DMI virtual channels");
  svg.Text(150, 14, "traffic classes mapped (TC 0..7)", "font-weight=\"600\"");
  for (unsigned n = 0; n < 4; ++n) {
    const DmiOutcome::Vc& vc = d.vc[n];
    double y = 22 + n * 24;
    bool on = vc.enabled;
    svg.Text(4, y + 14, "entry " + std::to_string(n) + (on ? ": VC" + std::to_string(vc.vc_id) : ": off"),
             on ? "font-weight=\"600\"" : "fill=\"#888\"");
    unsigned map = vc.tc_map;
    for (unsigned tc = 0; tc < 8; ++tc) {
      // Bit n of the map stands for traffic class n: 0x81 fills boxes 0 and 7. An entry that is
      // off but still has bits set is drawn in a paler colour instead of being hidden.
      bool set = map & (1u << tc);
      svg.Rect(150 + tc * 30, y, 26, 20, set ? (on ? "#15a39a" : "#a8d5d1") : "#ffffff", "stroke=\"#9aa3ad\" rx=\"2\"");
      svg.Text(150 + tc * 30 + 13, y + 14, std::to_string(tc), std::string("text-anchor=\"middle\" fill=\"") + (set ? "#fff" : "#777") + "\"");
    }
  }
  out += svg.Done();
  // What decided the link's speed and its entries.
  if (!d.why.empty()) {
    out += "<ul class=\"cause\" data-cause=\"dmi_why\">";
    for (const auto& w : d.why) out += "<li>" + Esc(w) + "</li>";
    out += "</ul>";
  }
  return out;
}

// --- PEG data record --------------------------------------------------------

std::string HobTable(const std::optional<PegDataHobOutcome>& hob, const SavedDataOutcome& sd) {
  // Three cases are told apart: no HOB with a known reason, no HOB without one, and a HOB to list.
  // The test for the reason must come first, or it would be lost in the plainer message.
  if (!hob && sd.hob_missing) {
    return "<p class=\"skip cause\" data-cause=\"hob_missing\">PegDataHob was not created this boot: " +
           Cause(sd.hob_missing, sd.hob_missing_text) + "</p>";
  }
  if (!hob) return "<p class=\"skip\">PegDataHob was not created this boot.</p>";
  const PegDataHobOutcome& h = *hob;
  std::vector<std::array<std::string, 3>> rows;
  rows.push_back({"0..3", "HobType / HobLength", std::to_string(h.hob_type) + " / " + std::to_string(h.hob_length)});
  rows.push_back({"8..23", "Name", h.name});
  for (int i = 0; i < 3; ++i) {
    // Offsets count from the start of the HOB: the three identities lie at 24..27, 28..31 and
    // 32..35, after the 8-byte generic header and the 16-byte GUID. Taking 24 from the offsets up
    // to 47 gives the SaPegData byte that SaPegBytes labels.
    rows.push_back({std::to_string(24 + 4 * i) + ".." + std::to_string(27 + 4 * i), "EndpointId[" + std::to_string(i) + "] (00:01." +
                    std::to_string(i) + ")", Hex(h.endpoint_id[i], 8)});
  }
  std::string presets;
  for (int i = 0; i < 8; ++i) presets += (i ? " " : "") + std::to_string(h.bundle_preset[i]);
  rows.push_back({"36..43", "BundlePreset[0..7]", presets});
  rows.push_back({"44", "PresetSearchSetting", std::to_string(h.preset_search_setting)});
  rows.push_back({"45", "LinkWaitDone", std::to_string(h.link_wait_done)});
  std::string down = Hex(h.link_down_mask, 2) + " (link up:";
  for (int i = 0; i < 4; ++i) {
    // A clear bit means the link is up, so the list names the ports whose bits are not set: mask
    // 0x06 lists 00:01.0 and 00:06.0.
    if (!(h.link_down_mask & (1 << i))) down += std::string(" ") + kPortNames[i];
  }
  rows.push_back({"46", "LinkDownMask", down + ")"});
  rows.push_back({"47", "reserved (carried)", Hex(h.reserved, 2)});
  rows.push_back({"48", "S3ResumeSmiValue", Hex(h.s3_resume_smi_value, 2)});
  rows.push_back({"49", "SavedDataValid", std::to_string(h.saved_data_valid)});
  std::string out = "<table><tr><th>bytes</th><th>field</th><th>value</th></tr>";
  for (const auto& r : rows) out += "<tr><td class=\"num\">" + r[0] + "</td><td>" + Esc(r[1]) + "</td><td class=\"mono\">" + Esc(r[2]) + "</td></tr>";
  return Wide(out + "</table>");
}

std::string SaPegBytes(const std::optional<std::vector<uint8_t>>& before, const std::optional<std::vector<uint8_t>>& after) {
  const double cell = 30, left = 60, top = 20;
  Svg svg(left + 24 * cell + 10, top + 2 * 30 + 40, "SaPegData before and after");
  // The fields cover bytes 0 to 23 without a gap, and the picture is 24 cells wide; a changed
  // layout needs the table, the width and the absent bar adjusted together.
  struct Field {
    unsigned first, count;
    const char* name;
  } fields[] = {{0, 4, "EndpointId 0"}, {4, 4, "EndpointId 1"}, {8, 4, "EndpointId 2"}, {12, 8, "BundlePreset 0..7"},
                {20, 1, "Srch"}, {21, 1, "Wait"}, {22, 1, "Down"}, {23, 1, "Rsv"}};
  for (const auto& f : fields) {
    double x = left + f.first * cell;
    svg.Line(x + 2, top - 4, x + f.count * cell - 2, top - 4, "#7b8794", "stroke-width=\"2\"");
    svg.Text(x + f.count * cell / 2, top - 8, f.name, "text-anchor=\"middle\" class=\"tick\"");
  }
  const std::optional<std::vector<uint8_t>>* rows[2] = {&before, &after};
  const char* names[2] = {"before", "after"};
  for (int r = 0; r < 2; ++r) {
    double y = top + r * 30;
    svg.Text(4, y + 18, names[r], "font-weight=\"600\"");
    // The inner star reaches the optional behind the pointer. An absent variable gets one bar,
    // which sets it apart from a short one, whose missing bytes are empty cells.
    if (!*rows[r]) {
      svg.Rect(left, y + 2, 24 * cell, 24, "#f0f2f5", "rx=\"3\"");
      svg.Text(left + 8, y + 18, "absent", "class=\"note\"");
      continue;
    }
    const auto& bytes = **rows[r];
    for (size_t i = 0; i < kSaPegDataBytes; ++i) {
      bool have = i < bytes.size();
      const std::vector<uint8_t>* other = r == 1 && before ? &*before : nullptr;
      // Only the lower row marks changes. A byte counts as changed if there was no earlier
      // variable, if the earlier one was too short to hold it, or if its value differs. other is
      // null when before is empty, so the test of before has to stand ahead of its use.
      bool changed = r == 1 && have && (!before || i >= other->size() || (*other)[i] != bytes[i]);
      svg.Rect(left + i * cell, y + 2, cell - 2, 24, changed ? "#ffd27a" : "#f6f8fa",
               changed ? "stroke=\"#b86e00\" stroke-width=\"1.5\" rx=\"2\" class=\"changed-byte\"" : "stroke=\"#d0d4da\" rx=\"2\"");
      // Hex puts a two-character prefix before the digits, and substr takes it off to leave just
      // the byte.
      svg.Text(left + i * cell + (cell - 2) / 2, y + 18, have ? Hex(bytes[i], 2).substr(2) : "", "text-anchor=\"middle\" class=\"mono\"");
    }
  }
  svg.Rect(left, top + 66, 14, 14, "#ffd27a", "stroke=\"#b86e00\"");
  svg.Text(left + 20, top + 77, "changed by this boot");
  return svg.Done();
}

// --- the page ---------------------------------------------------------------

std::string StatusBanner(const BootPage::View& v) {
  const BootOutcome& o = v.outcome;
  // When a bound of the run ended the boot, the stuck polls are not its cause; they are still
  // listed at the end of the banner.
  const StuckPoll* hang = o.limit ? nullptr : o.hang();  // what ended the boot: a bound, else the first stuck poll
  // A boot that neither halted, hung, hit a bound nor faulted counts as passed even if its entry
  // returned an error status; the status is simply named in the banner.
  bool ok = !o.halt && !o.limit && !hang && !o.fault;
  std::string s;
  if (o.fault) {
    s = "FAULT: " + o.fault->message + " (in " + o.fault->phase + ")";
  } else {
    s = ok ? "entry returned " + (o.status ? StatusName(*o.status) : std::string("-"))
        : o.halt ? "HALT: the settling scan stopped the boot"
                 : "HANG: " + (o.limit ? o.limit->where : hang ? hang->where : std::string("-"));
    if (!ok && hang) s += " after " + std::to_string(hang->reads) + " reads";
    // Replaces whatever was chosen above, so a bound takes precedence over a halt in the headline;
    // only a fault ranks higher.
    if (!ok && o.limit) s = "HANG: " + o.limit->message;
  }
  std::string out = "<div class=\"banner " + std::string(ok ? "pass" : "fail") + "\">" + Esc(s) + "</div>";
  // Stall time is counted in microseconds, while Duration takes nanoseconds.
  out += "<p class=\"facts\">virtual time " + Duration(v.end_ns) + " · stalls " + Duration(o.stall_us_total * 1000);
  size_t accesses = 0;
  for (const auto& p : o.phases) {
    // The entry's own count is shown, not a sum over the phases, which would count accesses twice
    // where a phase runs inside the entry.
    if (p.name == "LinkForgeEntry") accesses = p.accesses;
  }
  out += " · " + std::to_string(accesses) + " hardware accesses in the entry</p>";
  std::string faults;
  for (const auto& f : o.faults) {
    faults += "<li><code>" + Esc(f.name + (f.arg.empty() ? "" : "=" + f.arg)) + "</code> " + Esc(f.what) +
              (f.reached ? "" : " <span class=\"skip\">(never reached)</span>") + "</li>";
  }
  if (!faults.empty()) out += "<p>faults:</p><ul>" + faults + "</ul>";
  // Cold or warm: what the saved SaPegData did for this boot.
  const SavedDataOutcome& sd = o.saved_data;
  std::string text = "saved data: <b>" + Esc(Name(sd.state)) + "</b>";
  // Only these two states carry a reason worth showing; for the others why is not printed.
  if (sd.state == SavedState::kIgnored || sd.state == SavedState::kNotRead) text += " (" + Esc(Name(sd.why)) + ")";
  if (sd.short_by) {
    text += "; <span class=\"cause\" data-cause=\"short_by\">SaPegData short by " + std::to_string(*sd.short_by) +
            (*sd.short_by == 1 ? " byte" : " bytes") + "</span>";
  }
  std::string skipped, presets;
  for (const auto& p : sd.link_wait_skipped) skipped += (skipped.empty() ? "" : ", ") + p;
  for (unsigned b : sd.presets_reapplied) presets += (presets.empty() ? "" : ", ") + std::to_string(b);
  if (!skipped.empty()) text += "; link wait skipped for " + Esc(skipped);
  if (!presets.empty()) text += "; presets re-applied without a search for bundles " + Esc(presets);
  out += "<p data-cause=\"saved_data\">" + text + "</p>";
  // What of the saved bytes the boot read and used, and why no record was made.
  std::string lines;
  for (const auto& d : sd.detail) lines += "<li data-cause=\"saved_detail\">" + Esc(d) + "</li>";
  // An empty list adds no line, so the whole list element is left out when there is nothing to say
  // about the saved data.
  auto parts = [&](const char* what, const std::vector<std::string>& list) {
    if (list.empty()) return;
    std::string names;
    for (const auto& n : list) names += (names.empty() ? "" : ", ") + n;
    lines += std::string("<li data-cause=\"saved_parts\">") + what + ": " + Esc(names) + "</li>";
  };
  parts("saved parts used", sd.used_parts);
  parts("saved parts dropped", sd.dropped_parts);
  if (sd.hob_missing) {
    lines += "<li data-cause=\"hob_missing\">no PegDataHob: " + Cause(sd.hob_missing, sd.hob_missing_text) + "</li>";
  }
  if (!lines.empty()) out += "<ul class=\"cause\">" + lines + "</ul>";
  if (!o.missing_ppis.empty()) {
    std::string names;
    for (const auto& n : o.missing_ppis) names += (names.empty() ? "" : ", ") + n;
    out += "<p class=\"fail\">PPIs looked for and not found: " + Esc(names) + "</p>";
  }

  // Lists each stuck poll, including those the headline passes over in favour of a bound, a halt
  // or a fault.
  for (const auto& h : o.hangs) {
    out += "<p class=\"fail\">HANG: poll stuck at " + Esc(h.where) + " after " + std::to_string(h.reads) + " reads</p>";
  }
  return out;
}

// The class names here are those the helpers above write into their markup, so renaming one means
// changing both. The minimum column width together with the scrolling row keeps side-by-side boots
// readable when there are many.
constexpr std::string_view kStyle = R"(
body { max-width: none; background: #f3f4f6; }
header { margin-bottom: 8px; } .sub { color: #57606a; margin: 0; }
section { background: #fff; border: 1px solid #d8dce1; border-radius: 6px; padding: 10px 16px 14px; margin: 14px 0; }
section > h2 { margin: 2px 0 8px; }
h3 { font-size: 14px; margin: 12px 0 4px; }
.row { display: flex; gap: 18px; overflow-x: auto; }
.col { flex: 1 1 0; min-width: 520px; }
.wide, .pic { max-width: 100%; overflow-x: auto; }
.col > .boot { font-weight: 600; color: #3b6fd8; border-bottom: 2px solid #3b6fd8; margin: 0 0 6px; padding-bottom: 2px; }
svg { width: 100%; height: auto; } svg .tick { font-size: 10px; fill: #57606a; } svg .dur { font-size: 10px; fill: #333; } svg .bad { font-size: 10px; fill: #b3261e; font-weight: 600; }
svg .note, .note { fill: #57606a; color: #57606a; font-size: 11px; } svg .mono { font-family: ui-monospace, monospace; font-size: 11px; }
pre.tree { background: #0f1720; color: #d7e0ea; padding: 10px 12px; border-radius: 5px; overflow-x: auto; font-size: 12px; }
.facts { color: #333; margin: 4px 0; } td.changed { background: #ffe9b3 !important; font-weight: 600; }
td, th { white-space: nowrap; } table.boots td { white-space: normal; min-width: 8em; max-width: 17em; } table.compact td { padding: 1px 8px; font-size: 12px; }
td.text, th.text { white-space: normal; min-width: 14em; }
table.ports td, table.ports th { padding: 2px 7px; } table.ports td.why { color: #57606a; padding-bottom: 4px; }
table.ports tr:nth-child(even) td { background: none; } table.ports tbody:nth-of-type(even) td { background: #f4f5f7; }
details summary { cursor: pointer; color: #3b6fd8; margin: 4px 0; }
.cause { color: #57606a; font-size: 12px; } p.cause { margin: 4px 0; } ul.cause { margin: 0 0 6px; padding-left: 20px; }
.cause b { color: #1b1f24; font-weight: 600; }
)";

}  // namespace

namespace {
// What the page keeps of a boot's outcome: of the phases the first and the
// last of each name when there are very many, none of the trace's records;
// a boot shown only in the table of boots keeps no section's details.
void Trim(BootOutcome& o, bool full) {
  // The table of boots still reads phases, PEG ports, saved data, the HOB, the final SaPegData and
  // the totals of such a boot, so none of those may be dropped here.
  if (!full) {
    o.gen3 = {};
    o.sizing.reset();
    o.dmi = {};
    o.error_steps.clear();
  }
  o.policy_before.clear(), o.policy_after.clear();
  o.steps.clear(), o.stopped_phases.clear(), o.marks.clear(), o.callback_writes.clear();
  o.polls.clear(), o.stalls.clear(), o.search.clear(), o.access_rate = {};
  // clear keeps a vector's storage, so the memory is only given up by this request; it matters
  // because a view is kept for each boot of the run.
  o.polls.shrink_to_fit(), o.stalls.shrink_to_fit(), o.marks.shrink_to_fit(), o.steps.shrink_to_fit();
  if (o.phases.size() <= BootPage::kMaxSpans) return;
  std::map<std::string, std::pair<size_t, size_t>> ends;
  for (size_t i = 0; i < o.phases.size(); ++i) {
    // try_emplace inserts only at the first sight of a name, fixing the first index, and the next
    // line moves the second index on to the latest. A name seen once has both equal and is kept
    // once.
    auto [it, added] = ends.try_emplace(o.phases[i].name, i, i);
    it->second.second = i;
  }
  std::vector<PhaseOutcome> kept;
  for (size_t i = 0; i < o.phases.size(); ++i) {
    const auto& e = ends[o.phases[i].name];
    // Whatever the count, each name keeps its first entry, which is the one the duration rows of
    // the boot table look up. The name has been read before the element is moved from.
    if (i == e.first || i == e.second) kept.push_back(std::move(o.phases[i]));
  }
  o.phases = std::move(kept);
}
}  // namespace

BootPage::BootPage(std::string board, size_t boots) : board_(std::move(board)), total_(boots) {}

void BootPage::Add(Boot& boot, const std::optional<std::vector<uint8_t>>& sa_before) {
  BootOutcome o = OutcomeOf(boot);
  // The bytes from before the boot come from the caller. Left empty, they make SaPegBytes draw an
  // absent first row and mark the bytes of the second as changed.
  o.sa_peg_data_before = sa_before;
  Add(o);
}

void BootPage::Add(const BootOutcome& o) {
  View v;
  v.index = views_.size() + 1;
  // With 10 boots expected and kShownAtEachEnd at 3, boots 1-3 and 8-10 are full, since 8 + 3 >
  // 10. The test relies on the total given to the constructor, because the last boots must be
  // recognised as they arrive.
  v.full = v.index <= kShownAtEachEnd || v.index + kShownAtEachEnd > total_;
  v.end_ns = o.end_ns;
  if (!v.full) {
    // Only the table of boots: drop what it does not show.
    v.outcome = o;
    Trim(v.outcome, false);
    views_.push_back(std::move(v));
    return;
  }
  // Phases with their steps under them, in time order; the callbacks last.
  // A phase's status is the last its name returned.
  std::map<std::string, std::string> status;
  for (const auto& p : o.phases) {
    // Later entries overwrite earlier ones, and the same status is then shown on all bars of that
    // name.
    if (p.status) status[p.name] = StatusName(*p.status);
  }
  // The steps are in order of start: those of a phase are found by search.
  auto drawn = [&](Span span) {
    // Past the limit spans are counted instead of stored, so that Html can say how many the chart
    // leaves out.
    if (v.spans.size() < kMaxSpans) v.spans.push_back(std::move(span));
    else ++v.spans_left_out;
  };
  for (const auto& p : o.phases) {
    // The entry and the callbacks are the outer level and everything else is a phase below them;
    // steps get depth 2. The depth sets both the indent and the colour in PhaseChart.
    int depth = p.name == "LinkForgeEntry" || p.name.find("Callback") != std::string::npos ? 0 : 1;
    drawn({p.name, p.start_ns, p.end_ns, depth, status[p.name]});
    // The outer spans skip the step search, as they enclose the phases' steps and would list them
    // a second time.
    if (depth == 0) continue;
    // Jumps to the first step that starts at or after the phase. This needs o.steps sorted by
    // start time, as does stopping at the first step that starts after the phase's end.
    auto s = std::lower_bound(o.steps.begin(), o.steps.end(), p.start_ns,
                              [](const PhaseOutcome& step, uint64_t t) { return step.start_ns < t; });
    for (; s != o.steps.end() && s->start_ns <= p.end_ns; ++s) {
      // A step that outlasts the phase does not belong to it, but later ones may, so the loop goes
      // on.
      if (s->end_ns > p.end_ns) continue;
      if (v.spans.size() >= kMaxSpans) {
        ++v.spans_left_out;
        continue;
      }
      v.spans.push_back({s->name, s->start_ns, s->end_ns, 2, ""});
    }
  }
  uint64_t stop = v.end_ns;
  if (o.halt) v.marks.push_back({"HALT", stop});
  // hang_ns runs parallel to hangs and needs an entry for each of them.
  for (size_t i = 0; i < o.hangs.size(); ++i) v.marks.push_back({"HANG " + o.hangs[i].where, o.hang_ns[i]});
  if (o.limit) v.marks.push_back({"HANG (" + o.limit->limit + ")", stop});
  if (o.fault) v.marks.push_back({"FAULT", stop});
  for (const auto& list : o.error_steps) {
    // An entry is added even for an empty list, so that the position stays equal to the bundle
    // number SearchMap uses as its index.
    v.errors.emplace_back();
    for (const auto& e : list) v.errors.back().push_back({e.preset, e.steps});
  }
  // Copied only now, after spans, marks and errors were taken from the untrimmed outcome: Trim
  // clears the steps they are built from.
  v.outcome = o;
  Trim(v.outcome, true);
  views_.push_back(std::move(v));
}

std::string BootPage::Html() const {
  // Pointers into views_ are good here because the method is const and adds no view.
  std::vector<const View*> shown;
  for (const auto& v : views_) {
    if (v.full) shown.push_back(&v);
  }
  bool several = views_.size() > 1;
  // Takes what follows the last slash, or the whole string when there is none; the full path goes
  // in the line below it.
  std::string name = board_.substr(board_.rfind('/') == std::string::npos ? 0 : board_.rfind('/') + 1);
  std::string body = "<header><h1>LinkForge boot: " + Esc(name) + "</h1><p class=\"sub\">" + Esc(board_) + " · " +
                     std::to_string(views_.size()) + (several ? " boots" : " boot") +
                     " on the platform model, times on the virtual clock</p></header>\n";

  // A section: its content per boot shown, side by side.
  auto section = [&](const std::string& title, auto&& content) {
    // Sections appear on the page in the order of the calls further down. content returns markup
    // for one view, and only full views are in shown, as the others were stripped of what most
    // sections draw.
    body += "<section><h2>" + Esc(title) + "</h2><div class=\"row\">";
    for (const View* v : shown) {
      body += "<div class=\"col\">";
      if (several) body += "<p class=\"boot\">boot " + std::to_string(v->index) + "</p>";
      body += content(*v);
      body += "</div>";
    }
    body += "</div></section>\n";
  };

  if (several) {
    // Boot after boot: what a reader compares, a changed cell marked.
    // A long run: the first and last kTableAtEachEnd boots, a gap between.
    auto in_table = [&](size_t i) { return views_.size() <= 2 * kTableAtEachEnd || i < kTableAtEachEnd || i + kTableAtEachEnd >= views_.size(); };
    body += "<section><h2>Boot after boot</h2><div class=\"row\"><table class=\"boots\"><tr><th></th>";
    // With kTableAtEachEnd at 2 and six boots, columns 0, 1, 4 and 5 are shown; index 2 writes the
    // one gap column, because its predecessor is shown, and index 3 writes nothing. The rows
    // repeat the same tests so that their cells line up.
    for (size_t i = 0; i < views_.size(); ++i) {
      if (in_table(i)) body += "<th>boot " + std::to_string(views_[i].index) + "</th>";
      else if (in_table(i - 1)) body += "<th>...</th>";
    }
    body += "</tr>";
    auto row = [&](const std::string& name, auto&& value) {
      body += "<tr><td>" + Esc(name) + "</td>";
      std::string previous;
      for (size_t i = 0; i < views_.size(); ++i) {
        // Evaluated for hidden boots as well, so a marked cell differs from the boot directly
        // before it, not from the last column shown. The first boot has no predecessor and is
        // never marked.
        std::string text = value(views_[i]);
        if (in_table(i)) {
          body += std::string("<td") + (i && text != previous ? " class=\"changed\"" : "") + ">" + Esc(text) + "</td>";
        } else if (in_table(i - 1)) {
          body += "<td></td>";
        }
        previous = text;
      }
      body += "</tr>";
    };
    row("outcome", [](const View& v) {
      const BootOutcome& o = v.outcome;
      // Tested in order of precedence: a fault outranks a halt, a halt outranks a hang or bound,
      // and the status is used only when none of these ended the boot.
      if (o.fault) return std::string("FAULT");
      return o.halt ? std::string("HALT") : (o.limit || o.hang()) ? std::string("HANG")
                                           : o.status ? StatusName(*o.status) : std::string("-");
    });
    row("virtual time", [](const View& v) { return Duration(v.end_ns); });
    for (const char* phase : {"InitPegPorts", "SelectGraphicsAndMmio"}) {
      row(phase, [&](const View& v) {
        for (const auto& p : v.outcome.phases) {
          // Takes the first phase of that name. The difference is formed in microseconds and
          // rounded back to the whole nanoseconds that Duration expects.
          if (p.name == phase) return Duration((uint64_t)std::llround((p.end_ns / 1000.0 - p.start_ns / 1000.0) * 1000));
        }
        return std::string("-");
      });
    }
    row("stalls", [](const View& v) { return Duration(v.outcome.stall_us_total * 1000); });
    row("link wait", [](const View& v) {
      const auto& peg = v.outcome.peg;
      return peg && peg->wait_ran ? std::to_string(peg->passes) + " passes, " + std::to_string(peg->stalls) + " stalls"
                                  : std::string("did not run");
    });
    for (int i = 0; i < 4; ++i) {
      row(std::string("port ") + kPortNames[i], [&](const View& v) {
        if (!v.outcome.peg) return std::string("-");
        for (const auto& p : v.outcome.peg->ports) {
          if (p.name == kPortNames[i]) return Name(p.cls) + (p.link_up ? ", " + Speed(p.speed) + " x" + std::to_string(p.width) : "");
        }
        return std::string("-");
      });
    }
    row("saved data", [](const View& v) {
      const SavedDataOutcome& s = v.outcome.saved_data;
      return Name(s.state) + (s.state == SavedState::kIgnored || s.state == SavedState::kNotRead
                                  ? " (" + std::string(Name(s.why)) + ")"
                                  : "");
    });
    row("BundlePreset", [](const View& v) {
      if (!v.outcome.peg_data_hob) return std::string("-");
      std::string s;
      for (int i = 0; i < 8; ++i) s += (i ? " " : "") + std::to_string(v.outcome.peg_data_hob->bundle_preset[i]);
      return s;
    });
    // By field: the three identities, the presets, then one byte each.
    row("SaPegData after", [](const View& v) {
      const auto& after = v.outcome.sa_peg_data;
      if (!after) return std::string("absent");
      std::string hex = HexBytes(after->data(), after->size()), out;
      // Positions in hex digits, two for each byte: 8, 16 and 24 end the identities, 40 ends the
      // eight presets, and the rest split off single bytes. A full 24-byte variable prints as
      // groups of 8, 8, 8, 16, 2, 2, 2 and 2 digits.
      const size_t cuts[] = {8, 16, 24, 40, 42, 44, 46};
      size_t at = 0;
      for (size_t cut : cuts) {
        // A short variable ends the cutting early and its remaining digits follow as the last
        // group: 10 bytes print as 8, 8 and 4 digits.
        if (cut >= hex.size()) break;
        out += hex.substr(at, cut - at) + " ";
        at = cut;
      }
      return out + hex.substr(at);
    });
    body += "</table></div>";
    if (shown.size() < views_.size()) {
      body += "<p class=\"note\">The sections below show boots 1.." + std::to_string(kShownAtEachEnd) + " and the last " +
              std::to_string(kShownAtEachEnd) + ".</p>";
    }
    body += "</section>\n";
  }

  section("Outcome", [](const View& v) { return StatusBanner(v); });
  section("Phases on the virtual clock", [](const View& v) {
    std::string chart = PhaseChart(v);
    if (v.spans_left_out) {
      chart += "<p class=\"note\">" + std::to_string(v.spans_left_out) + " more phases and steps not drawn (the chart draws " +
               std::to_string(kMaxSpans) + ").</p>";
    }
    return chart;
  });
  section("PEG lanes and ports", [](const View& v) { return LaneMap(v.outcome.peg); });
  section("Gen3 preset search: margin sums per bundle and candidate", [](const View& v) { return SearchMap(v); });
  bool settled = false;
  // Draws each map once just to learn whether it is empty, so that a run in which no shown boot
  // settled lanes has no such section at all. If one did, the others say that the scan did not
  // run.
  for (const View* v : shown) settled |= !SettlingMap(v->outcome).empty();
  if (settled) {
    section("Lane-parameter settling scan", [](const View& v) {
      std::string s = SettlingMap(v.outcome);
      return s.empty() ? std::string("<p class=\"skip\">The settling scan did not run.</p>") : s;
    });
  }
  section("Devices the walks found (temporary bus numbers)", [](const View& v) { return DeviceTree(v.outcome.sizing); });
  section("DMI link and virtual channels", [](const View& v) { return DmiLink(v.outcome.dmi); });
  section("PegDataHob", [](const View& v) { return HobTable(v.outcome.peg_data_hob, v.outcome.saved_data); });
  section("SaPegData before and after the boot", [](const View& v) {
    return SaPegBytes(v.outcome.sa_peg_data_before, v.outcome.sa_peg_data);
  });
  return simreport::HtmlPage("LinkForge boot: " + board_, kStyle, body);
}

}  // namespace sim
