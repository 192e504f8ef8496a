// The last run kept on this computer (its report document as JSON, which
// `velmora-cli publish` sends later, and its tests as CSV), and where the
// program keeps its files.
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/format.h"
#include "base/rfc3339.h"
#include "history/store.h"
#include "measure/reach.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "report/report.h"

namespace velmora::app {

namespace {

// A file-name part of a peer's text: letters, digits, '-' and '_' only.
std::string nameSafe(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_') out += static_cast<char>(c);
    if (out.size() >= 40) break;
  }
  return out.empty() ? "node" : out;
}

}  // namespace

std::string RunCsv(const report::Report& r) {
  std::string out =
      "\xEF\xBB\xBFproto,port,dir,wrap,reach,mbps,observed_port,streams,dur_ms,bytes,"
      "rtt_ms,loss_pct,jitter_ms,error\r\n";
  for (const auto& t : r.Tests) {
    out += history::CsvField(t.Proto) + "," + std::to_string(t.Port) + "," +
           history::CsvField(t.Dir) + "," + history::CsvField(t.Wrap) + "," +
           history::CsvField(std::string(measure::Name(t.Reach))) + "," + Format("%.2f", t.Mbps) +
           "," + std::to_string(t.ObservedPort) + "," + std::to_string(t.Streams) + "," +
           std::to_string(t.DurMs) + "," + std::to_string(t.Bytes) + "," + Format("%.1f", t.RTTMs) +
           "," + Format("%.2f", t.LossPct) + "," + Format("%.2f", t.JitterMs) + "," +
           history::CsvField(t.Err) + "\r\n";
  }
  return out;
}

Expected<std::string> ResultsFolder() {
  auto dir = platform::ConfigDir();
  if (!dir) return dir.error();
  return platform::PathIn(platform::PathIn(*dir, "velmora"), "results");
}

Expected<SavedResult> App::SaveResult() const {
  report::Report doc;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!last_) return Error::New("还没有可保存的结果：先完成一次检测");
    doc = *last_;
  }
  auto body = report::Encode(doc);
  if (!body) return body.error();
  auto folder = ResultsFolder();
  if (!folder) return folder.error();
  if (Status st = platform::MakeDirs(*folder, 0700); !st) return st.error();
  // Named by node and local time, so a folder of them sorts by when.
  std::string stamp = FormatRfc3339(doc.CreatedAt, LocalOffsetMinutes(doc.CreatedAt)).substr(0, 19);
  for (char& c : stamp) {
    if (c == ':' || c == 'T') c = c == 'T' ? '-' : '.';
  }
  const std::string stem =
      platform::PathIn(*folder, "velmora-" + nameSafe(doc.Node.ID) + "-" + stamp);
  SavedResult out{stem + ".json", stem + ".csv"};
  if (Status st = platform::ReplaceFile(out.json, *body, 0600); !st) return st.error();
  if (Status st = platform::ReplaceFile(out.csv, RunCsv(doc), 0600); !st) return st.error();
  return out;
}

nlohmann::json App::Settings() const {
  auto dir = platform::ConfigDir();
  auto results = ResultsFolder();
  return {{"config_folder", dir ? platform::PathIn(*dir, "velmora") : ""},
          {"default_center", DefaultCenter()},
          {"ca_file", opts_.caFile},
          {"results_folder", results ? *results : ""}};
}

}  // namespace velmora::app
