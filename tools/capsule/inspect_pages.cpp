// Capsule tool: inspect as JSON and as a page with the capsule's byte map.
#include "tools/capsule/inspect_pages.h"

#include <algorithm>
#include <cstdio>

#include "imagewarden/verify/capsule.h"
#include "sim/report/html.h"

namespace capsuletool {
namespace {

using simreport::HtmlEscape;

// Turns the -1/0/1 verdict into the words that the JSON, the tooltips and the checks table share.
// A value other than 1 or 0 reads as "not checked".
const char* Verdict(int verdict) { return verdict == 1 ? "pass" : verdict == 0 ? "fail" : "not checked"; }

// Fill of each kind of region; signed image areas are drawn darker and hatched.
const char* Fill(const CapsuleRegion& r) {
  // The kind decides the colour first; signed_area matters only to what falls through to the last
  // line, so a signed header keeps the header colour. The legend in InspectHtml repeats these
  // values by hand, and ByteMap's combined header block repeats the certificate one, so a change
  // here has to be made there too.
  if (r.kind == "header") return "#8ecae6";
  if (r.kind == "certificate") return "#cdb4db";
  if (r.kind == "key") return "#ffd166";
  if (r.kind == "signature") return "#f4a261";
  if (r.kind == "table") return "#90be6d";
  if (r.kind == "record") return "#e63946";
  return r.signed_area ? "#2a9d8f" : "#e0e0e0";
}

// One decimal is enough for pixel positions and keeps the SVG short: 480.04 becomes "480.0". The
// 32-byte buffer is ample for coordinates on a 960-wide drawing.
std::string Num(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", v);
  return s;
}

// Writes a half-open range, so offset 16 with length 4 gives "[16, 20)". An empty range would read
// as "[16, 16)", so a zero length prints just the offset.
std::string Bytes(uint64_t at, uint64_t length) {
  return length == 0 ? std::to_string(at) : "[" + std::to_string(at) + ", " + std::to_string(at + length) + ")";
}

// One horizontal map of capsule bytes [first, last): regions as bars, and
// each check placed under the bytes it looked at.
std::string ByteMap(const InspectResult& r, uint64_t first, uint64_t last, bool whole) {
  // These numbers are tied to the literal 960 in the svg tag below: 10 of margin, 940 of bar and
  // 10 of margin again.
  constexpr double kLeft = 10, kWidth = 940, kBarTop = 24, kBarHeight = 40;
  // At least 1, because x() divides by it.
  const double span = static_cast<double>(std::max<uint64_t>(last - first, 1));
  // Maps an offset to a horizontal position, pulling offsets outside the range to its nearer edge.
  // With [0, 1112), offset 556 gives 10 + 940 * 556 / 1112 = 480, and 2000 gives the right edge,
  // 950. std::clamp needs first <= last, which both calls in InspectHtml keep.
  auto x = [&](uint64_t at) { return kLeft + kWidth * static_cast<double>(std::clamp(at, first, last) - first) / span; };

  // Pointers into r.checks, valid because r is const here and outlives them. The list is built
  // before the svg tag because its size sets the drawing's height.
  std::vector<const InspectCheck*> placed;
  for (const auto& k : r.checks) {
    // The whole-capsule map leaves the fixed 1112 bytes' checks to the first map.
    if (k.at >= first && k.at < last && !(whole && k.at < imagewarden::kCapsuleMinimumSize)) placed.push_back(&k);
  }
  // Labels use at most four rows, so the height stops growing at four checks: 94 with none, 166
  // with four or more.
  const double height = kBarTop + kBarHeight + 30 + 18.0 * static_cast<double>(std::min<size_t>(placed.size(), 4));
  std::string svg = "<svg class=\"bytemap\" width=\"960\" height=\"" + Num(height) + "\" viewBox=\"0 0 960 " +
                    Num(height) + "\" role=\"img\" aria-label=\"byte map " + std::to_string(first) + " to " +
                    std::to_string(last) + "\">\n";
  // The hatch tile has no ground of its own, so the region's fill shows through between the lines.
  svg += "<defs><pattern id=\"signed\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"none\"/>"
         "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#0b4f48\" stroke-width=\"2\"/></pattern></defs>\n";
  svg += "<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(kBarTop) + "\" width=\"" + Num(kWidth) + "\" height=\"" +
         Num(kBarHeight) + "\" fill=\"#f7f7f7\" stroke=\"#999\"/>\n";
  svg += "<text x=\"" + Num(kLeft) + "\" y=\"14\">" + std::to_string(first) + "</text><text x=\"" +
         Num(kLeft + kWidth) + "\" y=\"14\" text-anchor=\"end\">" + std::to_string(last) + "</text>\n";
  // SVG paints in document order, so a region later in the list covers an earlier one that it
  // overlaps.
  for (const auto& g : r.regions) {
    // The whole-capsule map shows the fixed 1112 bytes as one block.
    if (whole && g.at < imagewarden::kCapsuleMinimumSize) continue;
    // Leaves out regions wholly outside the range. One that straddles an edge is kept, and x()
    // cuts it at that edge.
    if (g.at + g.length <= first || g.at >= last) continue;
    // At least 2 units wide, so small regions stay visible and can be hovered over. In a capsule
    // of 4,000,000 bytes a 12-byte record would be under 0.003 wide.
    const double left = x(g.at), right = std::max(x(g.at + g.length), left + 2);
    const std::string tip = g.name + " " + Bytes(g.at, g.length) + (g.signed_area ? ", signed" : "");
    svg += "<g class=\"region\"><title>" + HtmlEscape(tip) + "</title><rect x=\"" + Num(left) + "\" y=\"" +
           Num(kBarTop) + "\" width=\"" + Num(right - left) + "\" height=\"" + Num(kBarHeight) + "\" fill=\"" +
           Fill(g) + "\" stroke=\"#444\" stroke-width=\"0.5\"/>";
    // The hatch is a second rectangle over the first, as a rectangle has only one fill. It sits in
    // the same group, so the tooltip covers both.
    if (g.signed_area && g.kind == "area") {
      svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(kBarTop) + "\" width=\"" + Num(right - left) +
             "\" height=\"" + Num(kBarHeight) + "\" fill=\"url(#signed)\" opacity=\"0.35\"/>";
    }
    // Allows about 7 units per character and leaves out a name that would spill over its
    // neighbours: a nine-letter name needs a bar wider than 63. The tooltip still gives it.
    if (right - left > 7.0 * static_cast<double>(g.name.size())) {
      svg += "<text x=\"" + Num((left + right) / 2) + "\" y=\"" + Num(kBarTop + kBarHeight / 2 + 4) +
             "\" text-anchor=\"middle\">" + HtmlEscape(g.name) + "</text>";
    }
    svg += "</g>\n";
  }
  // Stands in for the regions skipped in the loop above. In a capsule shorter than the minimum
  // size, x() clamps to the end and the block fills the bar. Its tooltip spells out 1112, which
  // has to follow kCapsuleMinimumSize.
  if (whole) {
    const double right = x(imagewarden::kCapsuleMinimumSize);
    svg += "<g class=\"region\"><title>header and certificates [0, 1112)</title><rect x=\"" + Num(kLeft) +
           "\" y=\"" + Num(kBarTop) + "\" width=\"" + Num(std::max(right - kLeft, 2.0)) + "\" height=\"" +
           Num(kBarHeight) + "\" fill=\"#cdb4db\" stroke=\"#444\" stroke-width=\"0.5\"/></g>\n";
  }
  // Checks: a mark under the bytes each one read, names on staggered rows.
  for (size_t i = 0; i < placed.size(); ++i) {
    const InspectCheck& k = *placed[i];
    // Both ends are clamped before averaging, so a check reaching past the range is marked at the
    // middle of its visible part.
    const double mid = (x(k.at) + x(k.at + k.length)) / 2;
    // Neighbouring checks cycle through baselines 80, 98, 116 and 134, and the fifth is back at
    // 80. The 4 here and the 4 in the height must agree, or labels fall outside the drawing.
    const double row = kBarTop + kBarHeight + 16 + 18.0 * static_cast<double>(i % 4);
    const char* colour = k.verdict == 1 ? "#17692c" : k.verdict == 0 ? "#b3261e" : "#777";
    const char* mark = k.verdict == 1 ? "\u2713" : k.verdict == 0 ? "\u2717" : "\u2013";
    // Past 800 the label is anchored at its end, so it runs left from the mark and not off the
    // right edge.
    svg += "<g class=\"check " + std::string(k.verdict == 1 ? "pass" : k.verdict == 0 ? "fail" : "skip") +
           "\"><title>" + HtmlEscape(k.name + ": " + Verdict(k.verdict) + ", " + k.why + " (bytes " +
                                     Bytes(k.at, k.length) + ")") +
           "</title><line x1=\"" + Num(mid) + "\" y1=\"" + Num(kBarTop + kBarHeight) + "\" x2=\"" + Num(mid) +
           "\" y2=\"" + Num(row - 10) + "\" stroke=\"" + colour + "\"/><text x=\"" + Num(mid) + "\" y=\"" +
           Num(row) + "\" fill=\"" + colour + "\" text-anchor=\"" + (mid > 800 ? "end" : "start") + "\">" +
           mark + " " + HtmlEscape(k.name) + "</text></g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace

nlohmann::json InspectJson(const std::string& path, const InspectResult& r, bool root_key_compared) {
  nlohmann::json j;
  j["capsule"] = path;
  j["bytes"] = r.size;
  j["CapsuleImageSize"] = r.declared;
  j["signing_key"] = r.signing_key;
  j["root_key"] = r.root_key;
  // Set before the loop, so a result without regions gives an empty array and not a missing key.
  j["regions"] = nlohmann::json::array();
  for (const auto& g : r.regions) {
    // nlohmann::json turns a list whose elements are all pairs starting with a string into an
    // object, so each region becomes one object.
    j["regions"].push_back(
        {{"name", g.name}, {"kind", g.kind}, {"at", g.at}, {"length", g.length}, {"signed", g.signed_area}});
  }
  j["checks"] = nlohmann::json::array();
  for (const auto& k : r.checks) {
    j["checks"].push_back(
        {{"name", k.name}, {"result", Verdict(k.verdict)}, {"why", k.why}, {"at", k.at}, {"length", k.length}});
  }
  // One lookup feeds both "result" and "rejected_at", so the two cannot disagree.
  const InspectCheck* failure = r.FirstFailure();
  j["result"] = failure ? "rejected" : "passes";
  // Both arms are built as json because the conditional needs one common type. Null means that no
  // check failed.
  j["rejected_at"] = failure ? nlohmann::json(failure->name) : nlohmann::json(nullptr);
  j["root_key_compared"] = root_key_compared;
  return j;
}

std::string InspectHtml(const std::string& path, const InspectResult& r) {
  std::string body = "<h1>Capsule " + HtmlEscape(path) + "</h1>\n<p>" + std::to_string(r.size) +
                     " bytes; CapsuleImageSize " + std::to_string(r.declared) + "</p>\n";
  const InspectCheck* failure = r.FirstFailure();
  body += failure ? "<p class=\"banner fail\">rejected at \u201c" + HtmlEscape(failure->name) +
                        "\u201d: " + HtmlEscape(failure->why) + "</p>\n"
                  : std::string("<p class=\"banner pass\">every check passes</p>\n");
  body += "<p class=\"legend\">";
  // Has to match Fill: the same colours, with the two area entries for its signed and unsigned
  // cases.
  const std::pair<const char*, const char*> legend[] = {
      {"#8ecae6", "header"},        {"#cdb4db", "certificate"},   {"#ffd166", "key"},
      {"#f4a261", "signature"},     {"#90be6d", "layout table"},  {"#e63946", "$FID record"},
      {"#2a9d8f", "signed area"},   {"#e0e0e0", "unsigned area"}};
  for (auto [colour, name] : legend) {
    body += "<span><i class=\"swatch\" style=\"background:" + std::string(colour) + "\"></i>" + name + "</span>";
  }
  body += "</p>\n<h2>Header and certificates</h2>\n" + ByteMap(r, 0, imagewarden::kCapsuleMinimumSize, false);
  // The end is at least 1, so an empty capsule still gives a range of one byte to draw.
  body += "<h2>Whole capsule</h2>\n" + ByteMap(r, 0, std::max<uint64_t>(r.size, 1), true);
  body += "<h2>Checks, in the driver's order</h2>\n<table class=\"checks\"><tr><th></th><th>check</th><th>bytes</th>"
          "<th>why</th></tr>\n";
  for (const auto& k : r.checks) {
    const char* cls = k.verdict == 1 ? "pass" : k.verdict == 0 ? "fail" : "skip";
    body += "<tr><td class=\"" + std::string(cls) + "\">" + Verdict(k.verdict) + "</td><td>" + HtmlEscape(k.name) +
            "</td><td class=\"mono\">" + Bytes(k.at, k.length) + "</td><td>" + HtmlEscape(k.why) + "</td></tr>\n";
  }
  body += "</table>\n<h2>Regions</h2>\n<table class=\"regions\"><tr><th>name</th><th>kind</th><th>bytes</th>"
          "<th>signed</th></tr>\n";
  for (const auto& g : r.regions) {
    body += "<tr><td>" + HtmlEscape(g.name) + "</td><td>" + g.kind + "</td><td class=\"mono\">" +
            Bytes(g.at, g.length) + "</td><td>" + (g.signed_area ? "yes" : "") + "</td></tr>\n";
  }
  body += "</table>\n<p>signing key <code>" + HtmlEscape(r.signing_key) + "</code><br>root key <code>" +
          HtmlEscape(r.root_key) + "</code></p>\n";
  return simreport::HtmlPage("capsule " + path, "", body);
}

}  // namespace capsuletool
