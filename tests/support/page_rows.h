// Reads the result rows and hop rows back out of a center report page, so a
// test can compare them with the rows the app shows for the same run.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace velmora::testing {

struct PageRow {
  std::string state, label, note, proto, port, dir;
};

struct PageHop {
  std::string ttl, ip, rtt, loss, note, cls;
};

// Undoes the page's HTML escaping.
inline std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string(from).size(), to);
    }
  }
  return s;
}

inline std::vector<PageRow> PageRows(const std::string& html) {
  static const std::regex kRow(
      R"re(<tr class="s-([a-z]+)"><td><span class="dot"></span>(.*?)(?:<div class="note">(.*?)</div>)?</td><td class="mono">([^<]*?)/([^<]*)</td><td class="mono">([^<]*)</td>)re");
  std::vector<PageRow> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kRow); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    out.push_back({m[1], Unescape(m[2]), Unescape(m[3]), Unescape(m[4]), Unescape(m[5]),
                   Unescape(m[6])});
  }
  return out;
}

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
