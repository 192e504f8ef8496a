// Reads the result rows, hop rows and verdict box back out of a center report
// page, so a test can compare them with what the app shows for the same run.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace velmora::testing {

// One result row, with the texts as a reader sees them, after unescaping. state is the row's CSS
// class without its "s-". PageRows fills the fields by position, so their order matters.
struct PageRow {
  std::string state, label, note, proto, port, dir, rate;
  std::vector<double> spark;  // the sparkline's levels, read back from its points
};

// One hop row. cls is the CSS class of the address cell, with its "c-" kept; all fields stay text,
// ttl included.
struct PageHop {
  std::string ttl, ip, rtt, loss, note, cls;
};

// The verdict box. state is the name of the CSS variable that colours it, without the dashes.
struct PageVerdict {
  std::string state, word, title, detail, conf;
  std::vector<std::string> evidence;
};

// Undoes the page's HTML escaping.
inline std::string Unescape(std::string s) {
  // "&amp;" must come last: "&amp;lt;" then becomes "&lt;", as the page meant, and is not turned
  // into "<" as well.
  const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    // The search goes on behind the replaced character, so "&amp;amp;" loses only one level and
    // gives "&amp;".
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string(from).size(), to);
    }
  }
  return s;
}

// The levels a sparkline's points draw (y = 30 - 27 × level), to 0.002.
inline std::vector<double> SparkLevels(const std::string& svg) {
  static const std::regex kLine(R"re(<polyline points="([^"]*)")re");
  static const std::regex kPoint(R"re([-0-9.]+,([-0-9.]+))re");
  std::vector<double> out;
  std::smatch line;
  if (!std::regex_search(svg, line, kLine)) return out;
  // A named copy, because the regex iterators point into the string while the loop runs.
  const std::string pts = line[1];
  for (auto it = std::sregex_iterator(pts.begin(), pts.end(), kPoint); it != std::sregex_iterator();
       ++it) {
    // The y axis runs downwards: y = 30 gives level 0, y = 16.5 gives 0.5 and y = 3 gives 1.
    out.push_back((30.0 - std::stod((*it)[1])) / 27.0);
  }
  return out;
}

// Finds the rows by their exact markup and returns them in page order; a row written differently
// is left out without an error. A missing note gives an empty string. The protocol ends at the
// first slash, so "tcp/443" splits into "tcp" and "443".
inline std::vector<PageRow> PageRows(const std::string& html) {
  static const std::regex kRow(
      R"re(<tr class="s-([a-z]+)"><td><span class="dot"></span>(.*?)(?:<div class="note">(.*?)</div>)?</td><td class="mono">([^<]*?)/([^<]*)</td><td class="mono">([^<]*)</td><td class="sp">(.*?)</td><td class="num">([^<]*)</td></tr>)re");
  std::vector<PageRow> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kRow); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    // Group 7, the sparkline cell, goes in last and unescaped, since SparkLevels reads its markup.
    out.push_back({m[1], Unescape(m[2]), Unescape(m[3]), Unescape(m[4]), Unescape(m[5]),
                   Unescape(m[6]), Unescape(m[8]), SparkLevels(m[7])});
  }
  return out;
}

// The verdict box; all empty when the page has none.
inline PageVerdict PageVerdictBox(const std::string& html) {
  static const std::regex kBox(
      R"re(<section class="verdict" style="--k:var\(--([a-z]+)\)"><h2><span class="kind">([^<]*)</span>([^<]*)</h2>(?:<p>([^<]*)</p>)?(?:<ul>(.*?)</ul>)?<div class="conf">([^<]*)</div></section>)re");
  static const std::regex kItem("<li>([^<]*)</li>");
  PageVerdict v;
  std::smatch m;
  if (!std::regex_search(html, m, kBox)) return v;
  // Group 5 is skipped here: it is the raw list, split into evidence items below. Text and list
  // are optional and stay empty when absent.
  v = {m[1], Unescape(m[2]), Unescape(m[3]), Unescape(m[4]), Unescape(m[6]), {}};
  const std::string items = m[5];
  for (auto it = std::sregex_iterator(items.begin(), items.end(), kItem);
       it != std::sregex_iterator(); ++it) {
    v.evidence.push_back(Unescape((*it)[1]));
  }
  return v;
}

// Works like PageRows for the hop table. The number may be negative, and the class, though second
// in the markup, is the last field.
inline std::vector<PageHop> PageHops(const std::string& html) {
  static const std::regex kHop(
      R"re(<tr><th class="h">(-?[0-9]+)</th><td class="left (c-[a-z]+)">([^<]*)</td><td class="c-[a-z]+">([^<]*)</td><td class="c-[a-z]+">([^<]*)</td><td class="left c-none">([^<]*)</td></tr>)re");
  std::vector<PageHop> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kHop); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    out.push_back({m[1], Unescape(m[3]), Unescape(m[4]), Unescape(m[5]), Unescape(m[6]), m[2]});
  }
  return out;
}

}  // namespace velmora::testing
