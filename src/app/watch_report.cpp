#include "app/watch_report.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "history/summary.h"

namespace velmora::app {

report::Report WatchReport(const std::string& name, std::vector<history::Round> rounds,
                           const std::string& client) {
  // The tests and verdict are those of the latest round that ran, so a reader
  // that knows nothing of rounds shows it.
  const history::Round* latest = nullptr;
  for (const auto& r : rounds) {
    if (!r.Missed) latest = &r;
  }
  report::StashInput in;
  in.client = client;
  in.clientVersion = buildinfo::Current().version;
  if (latest != nullptr) {
    in.nodeId = latest->Node;
    in.nodeHost = latest->Host;
    for (const auto& p : latest->Ports) {
      measure::Result t;
      t.Port = p.Port;
      t.Proto = p.Proto;
      t.Dir = p.Dir;
      t.Mbps = p.MeanMbps;
      t.Reach = measure::ParseReach(p.Reach).value_or(measure::Reach::kError);
      t.ObservedPort = p.ObservedPort;
      t.Streams = latest->Streams;
      t.DurMs = int64_t{latest->DurSec} * 1000;
      in.tests.push_back(std::move(t));
    }
    in.verdict.Kind = analysis::ParseKind(latest->Kind);
    in.verdict.Title = latest->Title;
    in.verdict.Confidence = analysis::ParseConfidence(latest->Confidence);
    in.durSec = latest->DurSec;
    in.streams = latest->Streams;
    in.autoStreams = latest->AutoStreams;
    in.rateMbps = latest->RateMbps;
  } else if (!rounds.empty()) {
    in.nodeId = rounds.back().Node;
    in.verdict.Kind = analysis::Kind::kInconclusive;
    in.verdict.Title = "监测里没有测成的一轮";
  }
  report::Report doc = report::Stash(in);
  doc.Title = Format("长期监测 · %s · %zu 轮", in.nodeId.c_str(), rounds.size());
  doc.Method.Notes =
      "长期监测 " + name + "：按固定间隔重复自定义端口测试；tests 与 verdict 为最近一轮";
  // A history from before the rounds kept their settings says so rather
  // than a rate of 0 on 0 streams.
  if (latest == nullptr || latest->RateMbps <= 0 || latest->Streams <= 0) {
    doc.Method.RateLimit = "这份监测记录没有记下限速与流数（较早的版本写的）";
    doc.Method.Streams = 0;
  }
  if (latest != nullptr && latest->DurSec <= 0) doc.Method.DurationMs = 0;
  if (latest != nullptr && !rounds.empty()) {
    const auto every =
        rounds.size() > 1
            ? std::chrono::duration_cast<std::chrono::seconds>(rounds[1].Start - rounds[0].Start)
            : std::chrono::seconds(0);
    if (every.count() > 0) {
      doc.Method.Notes += Format("；约每 %lld 秒一轮，共 %zu 轮",
                                 static_cast<long long>(every.count()), rounds.size());
    }
  }
  auto lines = history::Summary(rounds);
  doc.Verdict.Evidence = std::vector<std::string>(lines.begin(), lines.end());
  doc.Rounds = std::move(rounds);
  return doc;
}

Status FitRounds(report::Report& doc, size_t cap) {
  std::vector<history::Round>& rounds = doc.Rounds;
  if (rounds.size() <= 1) return Status::Ok();
  // The document around its rounds, measured with the newest one alone in it.
  std::vector<history::Round> all = std::move(rounds);
  rounds.assign(1, all.back());
  auto one = report::Encode(doc);
  rounds = std::move(all);
  if (!one) return one.error();
  std::vector<size_t> sizes;
  sizes.reserve(rounds.size());
  for (const auto& r : rounds) {
    // As report::Encode writes it: compact, UTF-8 as is.
    sizes.push_back(history::ToJson(r)
                        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                        .size());
  }
  size_t total = one->size();  // the newest round included
  size_t keep = 1;
  while (keep < rounds.size()) {
    const size_t more = sizes[rounds.size() - keep - 1] + 1;  // and its comma
    if (total + more > cap) break;
    total += more;
    ++keep;
  }
  rounds.erase(rounds.begin(), rounds.end() - static_cast<std::ptrdiff_t>(keep));
  return Status::Ok();
}

}  // namespace velmora::app
