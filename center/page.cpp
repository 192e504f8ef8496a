// HTML rendering of reports and account pages.
#include "center/page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "analysis/kinds.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/rfc3339.h"
#include "measure/ping.h"
#include "measure/trace.h"
#include "report/report.h"
#include "view/rows.h"
#include "view/tokens_css.h"
#include "view/watch_chart.h"

namespace velmora::center {

namespace {

using Json = nlohmann::ordered_json;

// The page rules, drawn with the app's style tokens (view::tokens::kCss).
constexpr const char* kStyle = R"CSS(
*{box-sizing:border-box}
html,body{margin:0;background:var(--bg);color:var(--ink);font:14px/1.5 var(--sans);
-webkit-font-smoothing:antialiased}
header{height:52px;background:var(--raised);border-bottom:1px solid var(--line);display:flex;
align-items:center;gap:14px;padding:0 18px}
.logo{font:600 19px var(--sans);letter-spacing:-.01em;color:var(--ink2);text-decoration:none}
.logo b{color:var(--ok);font-weight:700}
.crumb{font-size:11px;color:var(--ink3);letter-spacing:.04em}
.sp{flex:1}
main{max-width:1100px;margin:0 auto;padding:18px}
h1{font-size:20px;font-weight:600;margin:6px 0 4px}
.meta{font:11.5px var(--mono);color:var(--ink3);display:flex;flex-wrap:wrap;gap:6px 18px;margin:0 0 16px}
.meta span b{font-weight:400;color:var(--ink2);margin-right:6px;font-family:var(--sans)}
.panel{background:var(--surface);border:1px solid var(--line);padding:16px 18px;margin-bottom:16px}
.cap{font-size:11px;color:var(--ink3);letter-spacing:.04em;margin:0 0 10px}
.verdict{background:var(--surface);border:1px solid var(--line);border-left:3px solid var(--k);
padding:16px 18px;margin-bottom:16px}
.verdict h2{font-size:17px;font-weight:600;line-height:1.4;margin:0}
.verdict .kind{display:inline-block;font-size:11px;color:#fff;background:var(--k);padding:1px 8px;
margin-right:10px;vertical-align:2px;letter-spacing:.04em}
.verdict p{font-size:13px;color:var(--ink2);line-height:1.7;margin:8px 0 0}
.verdict ul{font-size:12px;color:var(--ink3);line-height:1.7;margin:8px 0 0;padding-left:18px}
.verdict .conf{font-size:11.5px;color:var(--ink3);margin-top:8px}
.scroll{overflow-x:auto}
table.rows{width:100%;border-collapse:collapse;font-size:13px}
table.rows th{font-size:10.5px;color:var(--ink3);font-weight:400;letter-spacing:.05em;text-align:left;
padding:7px 8px;border-bottom:1px solid var(--line)}
table.rows td{padding:9px 8px;border-bottom:1px solid var(--line2);vertical-align:middle}
table.rows .num{font-family:var(--mono);text-align:right;font-weight:600}
table.rows th.num{font-weight:400}
table.rows .mono{font-family:var(--mono)}
.dot{display:inline-block;width:9px;height:9px;margin-right:8px;vertical-align:0}
.s-ok .dot{background:var(--ok)}.s-warn .dot{background:var(--warn)}.s-bad .dot{background:var(--bad)}
.s-none .dot{background:var(--hatch);border:1px solid var(--line)}
.note{font-size:11.5px;color:var(--ink3);margin-top:3px}
.spark{display:block;width:160px;height:32px}
table.grid{border-collapse:collapse;background:var(--surface);border:1px solid var(--line);margin-bottom:12px}
table.grid th,table.grid td{padding:8px 20px;border-bottom:1px solid var(--line2);text-align:right;
font:14px var(--mono)}
table.grid tr:first-child th{font:500 12px var(--sans);color:var(--none)}
table.grid th.h{text-align:left;font:500 14px var(--sans);color:var(--ink)}
table.grid .left{text-align:left}
table.grid td.c-ok{color:var(--ok)}table.grid td.c-bad{color:var(--bad);font-weight:600}
table.grid td.c-none{color:var(--none)}table.grid td.c-warn{color:var(--warn)}
dl.method{display:grid;grid-template-columns:max-content 1fr;gap:6px 18px;margin:0;font-size:13px}
svg.watch{display:block;width:100%;max-width:960px;background:#FDFCFB;border:1px solid var(--line)}
svg.watch .axis{font:10.5px var(--mono);fill:var(--ink3)}
.legend{display:flex;flex-wrap:wrap;gap:4px 16px;margin-top:6px;font:12px var(--mono);color:var(--ink2)}
.legend .sw{display:inline-block;margin-right:6px;vertical-align:middle}
.legend .drawn{flex-basis:100%;font:11.5px var(--sans);color:var(--ink3)}
ul.summary{font-size:13px;color:var(--ink2);line-height:1.7;margin:8px 0 0;padding-left:18px}
dl.method dt{color:var(--ink3);font-size:12px}
dl.method dd{margin:0;color:var(--ink2)}
.err{border-left:3px solid var(--bad);background:#FAE3EC;color:#96164F;font-size:13px;padding:14px 16px}
a{color:var(--ok)}
footer{max-width:1100px;margin:0 auto;padding:8px 18px 40px;font-size:11.5px;color:var(--ink3);
display:flex;gap:18px;flex-wrap:wrap}
footer a{font-family:var(--mono)}
.list a{font-weight:500;text-decoration:none}
.list a:hover{text-decoration:underline}
.msg{max-width:520px;margin:60px auto;text-align:center}
.msg h1{font-size:18px}.msg p{color:var(--ink2);font-size:13px}
@media (max-width:600px){
header{padding:0 12px;gap:10px}
main{padding:12px}
.panel,.verdict{padding:12px}
table.rows thead{display:none}
table.rows,table.rows tbody{display:block}
table.rows tr{display:grid;grid-template-columns:minmax(0,1fr) auto auto;gap:2px 12px;align-items:baseline;
padding:9px 0;border-bottom:1px solid var(--line2)}
table.rows td{display:block;padding:0;border:0;min-width:0}
table.rows td:first-child{grid-column:1/-1;overflow-wrap:anywhere}
table.rows td.sp{display:none}
table.grid th,table.grid td{padding:6px 10px;font-size:13px}
table.grid th.h{font-size:13px}
dl.method{grid-template-columns:minmax(0,max-content) minmax(0,1fr);gap:4px 12px}
dl.method dd{overflow-wrap:anywhere}
svg.watch .axis{font-size:20px}
svg.watch .unit{text-anchor:start}
.meta{gap:4px 12px}
}
)CSS";

// Wraps finished HTML in the frame that the pages here share: head, inline styles, header bar,
// main and an optional footer. Title and crumb are escaped here and so must arrive as plain text.
// Body and foot go in as they are, so a caller has to escape every outside text before building
// them.
std::string page(const std::string& title, const std::string& crumb, const std::string& body,
                 const std::string& foot = "") {
  std::string out;
  // Only a guess to save regrowth while appending; a page that needs more still grows as usual.
  out.reserve(body.size() + 8192);
  out +=
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"robots\" content=\"noindex\"><title>";
  out += EscapeHtml(title);
  out += "</title><style>";
  // The tokens come first because they define the colours and fonts that kStyle refers to by
  // var(). Both are inlined, so the page needs no second request.
  out += view::tokens::kCss;
  out += kStyle;
  out +=
      "</style></head><body><header><a class=\"logo\" href=\"/\"><b>vel</b>mora</a>"
      "<span class=\"crumb\">";
  out += EscapeHtml(crumb);
  out += "</span><span class=\"sp\"></span></header><main>";
  out += body;
  out += "</main>";
  // With no foot the element is left out altogether, because an empty footer would still take up
  // its padding.
  if (!foot.empty()) out += "<footer>" + foot + "</footer>";
  out += "</body></html>\n";
  return out;
}

// The report's lenient readers: a missing key or a value of another type
// reads as empty.
using measure::ReadChild;
using measure::ReadInt;
using measure::ReadString;

// Gives a concrete colour for SVG attributes, where the rest of the page uses a class or a CSS
// variable. A state other than ok, warn or bad, the empty one included, gets the neutral colour.
std::string stateColor(const std::string& s) {
  if (s == "ok") return view::tokens::kOk;
  if (s == "warn") return view::tokens::kWarn;
  if (s == "bad") return view::tokens::kBad;
  return view::tokens::kNone;
}

// A row's sparkline levels as inline SVG (160 x 32), in the state colour.
std::string sparkline(const std::vector<double>& v, const std::string& state) {
  // An empty series draws nothing, so its table cell stays blank. This also keeps size() - 1 below
  // from wrapping around at zero.
  if (v.empty()) return "";
  std::string pts;
  for (size_t i = 0; i < v.size(); ++i) {
    // Points are spread evenly over the 160 units of width: three levels land at 0, 80 and 160. A
    // single level would divide by zero, so it is placed at 0.
    double x =
        v.size() == 1 ? 0 : 160.0 * static_cast<double>(i) / static_cast<double>(v.size() - 1);
    // SVG y grows downwards, so a higher level gets a smaller y: level 0 is drawn at 30, 0.5 at
    // 16.5 and 1 at 3. Levels are expected in 0 to 1; the margins keep the stroke from being cut
    // at the edges of the 32-unit box.
    double y = 30.0 - 27.0 * v[i];
    // The separating space goes before each point but the first, giving a list such as "0.0,30.0
    // 160.0,3.0" that polygon and polyline can both use.
    pts += Format("%s%.1f,%.1f", i ? " " : "", x, y);
  }
  const std::string c = stateColor(state);
  // The same points are used twice: the polygon adds the corners 0,31 and 160,31 to close a faint
  // area under the curve, and the polyline draws the curve itself. The viewBox is stretched to the
  // CSS size, and the non-scaling stroke keeps the line width even when that happens.
  return Format(
      "<svg class=\"spark\" viewBox=\"0 0 160 32\" preserveAspectRatio=\"none\" role=\"img\" "
      "aria-label=\"速率曲线\"><polygon points=\"0,31 %s 160,31\" fill=\"%s\" fill-opacity=\".1\"/>"
      "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" "
      "stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\"/></svg>",
      pts.c_str(), c.c_str(), pts.c_str(), c.c_str());
}

// RFC 3339 text shown as "YYYY-MM-DD hh:mm:ss" with its zone named, in UTC+8
// unless another zone is asked for; unreadable text as is.
std::string shownTime(const std::string& t, int offsetMin = 480) {
  // Stored text need not be a valid time. It is returned unchanged rather than dropped, so the
  // result can hold arbitrary text and the caller has to escape it.
  auto p = ParseRfc3339(t);
  if (!p.ok()) return t;
  // Fractions of a second are floored away first, so that the text has the fixed layout that the
  // cuts below rely on.
  std::string s = FormatRfc3339(std::chrono::floor<std::chrono::seconds>(*p), offsetMin);
  // Characters 0 to 9 are the date and 11 to 18 the time. For example, 2024-05-06T07:08:09+08:00
  // gives "2024-05-06 07:08:09", followed by the zone name in brackets; the "T" at position 10 is
  // skipped.
  return s.substr(0, 10) + " " + s.substr(11, 8) + " (" + view::ZoneName(offsetMin) + ")";
}

// The verdict box of the document's verdict object, read leniently.
std::string verdictBox(const Json& v) {
  std::vector<std::string> evidence;
  if (const Json& ev = ReadChild(v, "evidence"); ev.is_array()) {
    for (const auto& e : ev) {
      // The cap counts accepted strings only: an entry of another type is skipped without using up
      // a place. Leaving the loop here bounds the work as well as the list.
      if (evidence.size() >= view::kMaxEvidence) break;
      if (e.is_string()) evidence.push_back(e.get<std::string>());
    }
  }
  std::vector<int> controls;
  if (const Json& cp = ReadChild(v, "control_ports"); cp.is_array()) {
    for (const auto& p : cp) {
      // The range is checked on the 64-bit value before it is narrowed to int. Otherwise
      // 4294967739, which is 2^32 + 443, could pass as port 443 after the cast.
      if (p.is_number_integer() && p.get<int64_t>() > 0 && p.get<int64_t>() <= 65535)
        controls.push_back(static_cast<int>(p.get<int64_t>()));
    }
  }
  // The wording and the state are decided by view::verdictView; this function only reads the
  // fields and writes HTML. Kind and confidence pass through their parsers, so the box is not
  // built from their raw text.
  const view::VerdictView box = view::verdictView(
      analysis::ParseKind(ReadString(v, "kind")), ReadString(v, "title"), ReadString(v, "detail"),
      evidence, analysis::ParseConfidence(ReadString(v, "confidence")), controls);
  // State becomes part of a CSS variable name and is not escaped, so it has to be one of the state
  // words the style tokens define. Setting --k once here colours both the left border and the kind
  // label through the .verdict rules.
  std::string out = "<section class=\"verdict\" style=\"--k:var(--" + box.State + ")\"><h2>";
  out += "<span class=\"kind\">" + EscapeHtml(box.Word) + "</span>";
  out += EscapeHtml(box.Title) + "</h2>";
  if (!box.Detail.empty()) out += "<p>" + EscapeHtml(box.Detail) + "</p>";
  if (!box.Evidence.empty()) {
    out += "<ul>";
    for (const auto& e : box.Evidence) out += "<li>" + EscapeHtml(e) + "</li>";
    out += "</ul>";
  }
  out += "<div class=\"conf\">" + EscapeHtml(box.ConfLine) + "</div></section>";
  return out;
}

// Draws one table row per view row, in the given order. State goes unescaped into the class name
// and must match one of the s- classes in kStyle, which colour the dot; the other texts are
// escaped.
std::string rowsTable(const std::vector<view::RowView>& rows) {
  std::string out =
      "<section class=\"panel\"><div class=\"scroll\"><table class=\"rows\"><thead><tr>"
      "<th>项</th><th>端口</th><th>方向</th><th>曲线</th><th "
      "class=\"num\">Mbps</th></tr></thead><tbody>";
  for (const auto& r : rows) {
    out += "<tr class=\"s-" + r.State + "\"><td><span class=\"dot\"></span>" + EscapeHtml(r.Label);
    if (!r.Note.empty()) out += "<div class=\"note\">" + EscapeHtml(r.Note) + "</div>";
    // The curve's cell carries the class "sp", which the narrow-screen rules hide, leaving port,
    // direction and rate to share one line under the label. A row without levels keeps an empty
    // cell, so the columns stay aligned.
    out += "</td><td class=\"mono\">" + EscapeHtml(r.Where) + "</td><td class=\"mono\">" +
           EscapeHtml(r.Dir) + "</td><td class=\"sp\">" + sparkline(r.Spark, r.State) +
           "</td><td class=\"num\">" + EscapeHtml(r.Rate) + "</td></tr>";
  }
  out += "</tbody></table></div></section>";
  return out;
}

// Lays the results out with one column per port and one line per row label. The cells of a row are
// written in order without looking at the ports, so each row must hold its cells in the same order
// as Ports and as many of them.
std::string gridTable(const view::GridView& g) {
  // The empty first heading stands above the row labels and shifts the port headings over to their
  // own cells.
  std::string out = "<div class=\"scroll\"><table class=\"grid\"><tr><th></th>";
  for (int p : g.Ports) out += Format("<th>TCP/%d</th>", p);
  out += "</tr>";
  for (const auto& row : g.Rows) {
    out += "<tr><th class=\"h\">" + EscapeHtml(row.Label) + "</th>";
    for (const auto& c : row.Cells) {
      out += "<td class=\"c-" + c.State + "\">" + EscapeHtml(c.Text) + "</td>";
    }
    out += "</tr>";
  }
  out += "</table></div>";
  return out;
}

// Draws one line per hop. The hop's state colours address, round trip and loss together, while the
// note keeps the neutral colour, so a remark does not look like a measurement.
std::string hopTable(const std::vector<view::HopView>& hops) {
  std::string out =
      "<div class=\"scroll\"><table class=\"grid\"><tr><th class=\"left\">跳</th>"
      "<th class=\"left\">地址</th><th>往返 ms</th><th>丢包 %</th><th "
      "class=\"left\">说明</th></tr>";
  for (const auto& h : hops) {
    const std::string cls = "c-" + h.State;
    out += Format("<tr><th class=\"h\">%d</th>", h.TTL) + "<td class=\"left " + cls + "\">" +
           EscapeHtml(h.IP) + "</td><td class=\"" + cls + "\">" + EscapeHtml(h.RTT) +
           "</td><td class=\"" + cls + "\">" + EscapeHtml(h.Loss) +
           "</td><td class=\"left c-none\">" + EscapeHtml(h.Note) + "</td></tr>";
  }
  out += "</table></div>";
  return out;
}

// The baseline port a report's method names ("control_ports" holds its number
// when the run had one, else a sentence); 0 when none.
int controlPort(const Json& method) {
  // The field may hold a sentence instead of a number, so it is read as text and parsed here
  // rather than with ReadInt.
  const std::string text = ReadString(method, "control_ports");
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be the number. "443" gives 443, while "443 and more" stops early and gives
  // 0, as do the empty text, "0" and "70000". The caller can therefore treat 0 as "no baseline
  // port".
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

// Builds the definition list of how the run was measured. Items without a value are left out, so a
// sparse or older document gives a shorter list rather than blank lines.
std::string methodList(const Json& m, const Json& client) {
  std::string out = "<dl class=\"method\">";
  // The label k is written raw and must be a literal from this code; the value v comes from the
  // document and is escaped.
  auto item = [&](const char* k, const std::string& v) {
    if (!v.empty()) out += std::string("<dt>") + k + "</dt><dd>" + EscapeHtml(v) + "</dd>";
  };
  item("计时", ReadString(m, "timing"));
  // Zero and negative numbers count as absent. Dividing by 1000.0 keeps the fraction: 2500 ms
  // shows as 2.5 seconds, where integer division would lose the half.
  if (int64_t d = ReadInt(m, "duration_ms"); d > 0) item("每项时长", Format("%.1f 秒", d / 1000.0));
  if (int64_t s = ReadInt(m, "streams"); s > 0) item("并发流", std::to_string(s));
  if (int64_t b = ReadInt(m, "bucket_ms"); b > 0)
    item("采样", Format("每 %lld ms 一点", static_cast<long long>(b)));
  item("限速", ReadString(m, "rate_limit"));
  item("参照端口", ReadString(m, "control_ports"));
  item("时钟", ReadString(m, "clock"));
  item("说明", ReadString(m, "notes"));
  // Joins what is known of the client: version "1.2", os "linux" and arch "arm64" give "1.2 ·
  // linux/arm64". The slash is written only when there is an os to put before it.
  std::string cv = ReadString(client, "version");
  std::string sys = ReadString(client, "os");
  if (!ReadString(client, "arch").empty())
    sys += (sys.empty() ? "" : "/") + ReadString(client, "arch");
  item("客户端", TrimSpace(cv + (sys.empty() ? "" : " · " + sys)));
  out += "</dl>";
  return out;
}

}  // namespace

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Len(std::string_view s, size_t i) {
  // Bytes are compared as unsigned, since a plain char may be negative above 0x7F and would fail
  // the range tests below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bound before reading, so a sequence cut off at the end of the text is reported as
  // invalid instead of being read past its end. The caller has to make sure that i itself is
  // inside the text.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes. That
  // would give a second spelling for characters such as "<".
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 followed by a byte below 0x90 would be an overlong form, and F4 followed by one above
    // 0x8F would pass U+10FFFF, the last code point.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  // Reached by a continuation byte without a lead byte and by lead bytes that UTF-8 does not use.
  return 0;
}

}  // namespace

// Works in one pass and escapes both kinds of quote, so the result also fits inside an attribute
// quoted either way. It must be applied exactly once: text that already reads "&lt;" becomes
// "&amp;lt;" and shows as typed.
std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Text from documents stored before titles were cut on character
      // boundaries may hold broken sequences: they show as U+FFFD.
      size_t n = utf8Len(s, i);
      if (n == 0) {
        // Only this one byte is consumed, and reading resumes at the next. A three-byte character
        // cut after two bytes therefore shows as two replacement marks, and valid text after a
        // broken byte is kept.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, n));
        // The loop adds one itself, so only the remaining n - 1 bytes are skipped here.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The deadline is fixed at the time of the call, so waiting done before drawing counts against it
// too. The steady clock keeps it unaffected by changes to the system time. The stop flag is only
// pointed to and must outlive the budget.
RenderBudget RenderBudget::For(int ms, const std::atomic<bool>* stop) {
  return {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), stop};
}

// A relaxed load is enough because the flag is only polled and no other data is read on the
// strength of it. A default budget has no flag and a deadline at the end of time, so it never runs
// out.
bool RenderBudget::over() const {
  return (stop != nullptr && stop->load(std::memory_order_relaxed)) ||
         std::chrono::steady_clock::now() >= deadline;
}

std::string ReportPage(const std::string& body, const std::string& jsonHref) {
  // The default budget rules out a timeout, so an error here is about the document, such as a page
  // that is too large, and its text can be shown to the reader.
  auto page = RenderReportPage(body, jsonHref, RenderBudget{});
  if (!page) return MessagePage("报告无法显示", page.error().text());
  return std::move(page).value();
}

// Builds the page from top to bottom: heading, verdict, watch chart, result rows, grid, trace and
// method. Missing parts are mostly skipped rather than refused, so documents of differing
// completeness still draw. The budget is checked between costly steps, not continuously.
Expected<std::string> RenderReportPage(const std::string& body, const std::string& jsonHref,
                                       const RenderBudget& budget) {
  if (budget.over()) return Error::Timeout();
  // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object, so
  // the next line handles both cases. The result there is a message page returned as a success,
  // not an error.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return MessagePage("报告无法显示", "这份报告的数据读不出来。");
  const std::string title =
      ReadString(j, "title").empty() ? "velmora 检测报告" : ReadString(j, "title");
  const Json& node = ReadChild(j, "node");
  std::string out = "<h1>" + EscapeHtml(title) + "</h1><div class=\"meta\">";
  auto meta = [&](const char* k, const std::string& v) {
    if (!v.empty()) out += std::string("<span><b>") + k + "</b>" + EscapeHtml(v) + "</span>";
  };
  std::string nodeText = ReadString(node, "id");
  for (const char* k : {"name", "region"}) {
    if (!ReadString(node, k).empty()) nodeText += " · " + ReadString(node, k);
  }
  meta("节点", nodeText);
  meta("地址", ReadString(node, "host"));
  // A watch's page keeps one zone: the one its rounds were recorded in.
  const Json& rounds = ReadChild(j, "rounds");
  const std::optional<int> zone = rounds.is_array() ? RoundsZone(rounds) : std::nullopt;
  meta("时间", shownTime(ReadString(j, "created_at"), zone.value_or(480)));
  meta("客户端", ReadString(ReadChild(j, "client"), "version"));
  const Json& eg = ReadChild(j, "egress");
  std::string egress = ReadString(eg, "ip");
  for (const char* k : {"isp", "asn"}) {
    // The separator is added only when something stands before it, so a missing ip with isp "A"
    // and asn "B" gives "A · B".
    if (!ReadString(eg, k).empty()) egress += (egress.empty() ? "" : " · ") + ReadString(eg, k);
  }
  meta("出口", egress);
  out += "</div>";

  out += verdictBox(ReadChild(j, "verdict"));
  if (rounds.is_array()) {
    // The section gets the same budget, not a fresh one, and its error is passed on unchanged so
    // that the caller can still recognise a timeout.
    auto watch = WatchSection(rounds, budget);
    if (!watch) return watch.error();
    out += *watch;
  }
  // The last check of the budget. What follows is held down by the limits on rows and hops
  // instead.
  if (budget.over()) return Error::Timeout();

  // The page shows the first view::kMaxRows tests; the raw JSON has them all. A
  // document of hundreds of thousands of tiny tests makes a page of bounded
  // size.
  std::vector<measure::Result> results;
  size_t notShown = 0;
  const Json& tests = ReadChild(j, "tests");
  if (tests.is_array()) {
    for (const auto& t : tests) {
      if (results.size() < view::kMaxRows) {
        results.push_back(measure::ReadResult(t));
      } else {
        // Tests past the limit are counted without being read, which keeps the loop cheap and
        // gives the note below its number.
        ++notShown;
      }
    }
  }
  std::optional<measure::PingResult> ping;
  // ping stays empty when the document has none, and runRows is then given a null pointer instead
  // of a result full of zeros.
  if (const Json& p = ReadChild(j, "ping"); p.is_object()) ping = measure::ReadPing(p);
  std::vector<view::RowView> rows =
      view::runRows(ping ? &*ping : nullptr, results, controlPort(ReadChild(j, "method")));
  // Has to run after runRows, whose rows it changes in place, and before rowsTable turns them into
  // text.
  if (rounds.is_array()) FollowLatestRound(rounds, rows);
  if (!rows.empty()) out += rowsTable(rows);
  if (notShown > 0) {
    out += "<section class=\"panel\"><p class=\"note\">" +
           Format("另有 %zu 项未在本页列出，见原始数据 JSON。", notShown) + "</p></section>";
  }

  // Uses the same capped results as the rows, so tests that were not listed do not appear in the
  // grid either. No grid means no section.
  if (auto grid = view::runGrid(results)) {
    // A run in both directions names the direction in its row labels.
    const bool both = std::any_of(grid->Rows.begin(), grid->Rows.end(), [](const view::GridRow& r) {
      return r.Label.find(" · 下行") != std::string::npos;
    });
    // When no row label names the download direction, the caption itself says that the numbers are
    // upload rates.
    out += Format("<section class=\"panel\"><div class=\"cap\">协议 × 端口（%s）</div>",
                  both ? "Mbps" : "上行 Mbps") +
           gridTable(*grid) + "</section>";
  }
  const Json& hops = ReadChild(ReadChild(j, "trace"), "hops");
  if (hops.is_array() && !hops.empty()) {
    std::vector<measure::Hop> read;
    for (const auto& h : hops) {
      // Hops past the limit are dropped before they are read, so a very long trace cannot swell
      // the table.
      if (read.size() >= view::kMaxHops) break;
      read.push_back(measure::ReadHop(h));
    }
    out += "<section class=\"panel\"><div class=\"cap\">逐跳路径";
    if (auto h = ReadString(ReadChild(j, "trace"), "host"); !h.empty())
      out += " → " + EscapeHtml(h);
    out += "</div>" + hopTable(view::hopRows(read)) + "</section>";
  }
  out += "<section class=\"panel\"><div class=\"cap\">测量方法</div>" +
         methodList(ReadChild(j, "method"), ReadChild(j, "client")) + "</section>";

  std::string foot =
      "<span>velmora 检测报告</span><a href=\"" + EscapeHtml(jsonHref) + "\">原始数据 JSON</a>";
  std::string whole = page(title + " · velmora", "检测报告", out, foot);
  // The limit applies to the whole page, styles and frame included, so it can only be checked once
  // the page is put together. A page of exactly 2 MiB (2097152 bytes) still passes; one of 2621440
  // bytes is reported as 2.5 MiB.
  if (whole.size() > kMaxPageBytes) {
    return Error::New(Format("报告页面会有 %.1f MiB，超过上限 %zu MiB",
                             static_cast<double>(whole.size()) / (1 << 20), kMaxPageBytes >> 20));
  }
  return whole;
}

// Lists the reports in the order given and does not sort or cut them; the count in the heading is
// the size of that list.
std::string MyReportsPage(const std::string& email, const std::vector<ReportEntry>& reports) {
  std::string out = "<h1>我的报告</h1><div class=\"meta\"><span><b>账号</b>" + EscapeHtml(email) +
                    "</span><span><b>共</b>" + std::to_string(reports.size()) + " 份</span></div>";
  if (reports.empty()) {
    out +=
        "<section class=\"panel\"><p "
        "class=\"note\">还没有发布过报告。在客户端登录后发布的报告会列在这里。</p></section>";
  } else {
    out +=
        "<section class=\"panel list\"><div class=\"scroll\"><table class=\"rows\"><thead><tr>"
        "<th>报告</th><th>结论</th><th>时间</th></tr></thead><tbody>";
    for (const auto& r : reports) {
      // The dot's colour is worked out from the stored kind on each drawing, so it follows the
      // current rules for kinds and needs no stored colour.
      const std::string state = view::kindState(analysis::ParseKind(r.kind));
      // created counts nanoseconds since the epoch. It is floored to seconds and shown in UTC+8
      // (480 minutes); the cuts below keep the date and hh:mm, so 2024-05-06T07:08:09+08:00 shows
      // as "2024-05-06 07:08".
      std::string when = FormatRfc3339(
          std::chrono::floor<std::chrono::seconds>(SysTime(std::chrono::nanoseconds(r.created))),
          480);
      out += "<tr class=\"s-" + state + "\"><td><span class=\"dot\"></span><a href=\"/r/" +
             EscapeHtml(r.id) + "\">" + EscapeHtml(r.title.empty() ? "（无标题）" : r.title) +
             "</a></td><td>" + EscapeHtml(r.verdictTitle) + "</td><td class=\"mono\">" +
             EscapeHtml(when.substr(0, 10) + " " + when.substr(11, 5)) + "</td></tr>";
    }
    out += "</tbody></table></div></section>";
  }
  return page("我的报告 · velmora", "我的报告", out);
}

// Both arguments are plain text and are escaped here, so error texts can be passed in directly;
// markup in them would show as text.
std::string MessagePage(const std::string& title, const std::string& text) {
  std::string out = "<div class=\"msg\"><h1>" + EscapeHtml(title) + "</h1>";
  if (!text.empty()) out += "<p>" + EscapeHtml(text) + "</p>";
  out += "</div>";
  return page(title + " · velmora", "", out);
}

// Nothing is escaped because only literals and two integers go in; a text argument added here
// would need EscapeHtml.
std::string IndexPage(int nodes, int online) {
  std::string out = "<div class=\"msg\"><h1>velmora 中心</h1><p>" +
                    Format("登记节点 %d 个，在线 %d 个。", nodes, online) +
                    "</p><p class=\"note\">检测报告由 velmora 客户端发布；节点列表见 "
                    "<a href=\"/api/nodes\">/api/nodes</a>。</p></div>";
  return page("velmora 中心", "中心", out);
}

}  // namespace velmora::center
