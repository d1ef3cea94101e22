// Small pieces shared by the tools' self-contained HTML pages: escaping and
// the page frame (inline CSS, no script, no font or request from outside).
#pragma once

#include <string>
#include <string_view>

namespace simreport {

// Text safe inside an element or a quoted attribute.
inline std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page style every tool page shares; a page adds its own rules after it.
inline constexpr std::string_view kPageStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1b1f24; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 16px; margin: 28px 0 8px; }
table { border-collapse: collapse; margin: 8px 0; } td, th { padding: 2px 10px; text-align: left; }
th { border-bottom: 1px solid #999; } tr:nth-child(even) td { background: #f4f5f7; }
code, .mono, td.num { font-family: ui-monospace, monospace; } td.num { text-align: right; }
.pass { color: #17692c; } .fail { color: #b3261e; font-weight: 600; } .skip { color: #777; }
.banner { padding: 8px 12px; border-radius: 4px; margin: 12px 0; display: inline-block; }
.banner.pass { background: #e3f4e6; } .banner.fail { background: #fbe4e2; }
svg { display: block; margin: 8px 0; } svg text { font: 11px system-ui, sans-serif; }
.legend span { display: inline-block; margin-right: 14px; } .swatch { display: inline-block; width: 12px;
height: 12px; vertical-align: -2px; margin-right: 4px; border: 1px solid #555; }
)";

// A whole page: title, the shared style plus the page's own, and the body.
inline std::string HtmlPage(std::string_view title, std::string_view style, std::string_view body) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += HtmlEscape(title);
  page += "</title>\n<style>";
  page += kPageStyle;
  page += style;
  page += "</style>\n</head>\n<body>\n";
  page += body;
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace simreport
