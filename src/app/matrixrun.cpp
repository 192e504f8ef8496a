#include "app/matrixrun.h"

#include <algorithm>
#include <span>

#include "app/portrun.h"
#include "base/format.h"
#include "tls/tls.h"

namespace velmora::app {

using analysis::kMatrixPorts;
using analysis::kMatrixWraps;
using analysis::LoneSlowCell;
using analysis::MatrixCell;
using analysis::WrapLabel;
using measure::Result;

namespace {

// A name that can stand in a ClientHello: DNS labels of letters, digits,
// hyphens and underscores, dot-separated.
bool dnsName(const std::string& n) {
  if (n.empty() || n.size() > 253 || n.front() == '.' || n.back() == '.') return false;
  size_t label = 0;
  for (char c : n) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

Expected<MatrixPlan> ParseMatrixPlan(const std::string& dirs, const std::string& names) {
  MatrixPlan plan;
  if (!dirs.empty()) {
    const auto given = parseDirs(dirs);
    if (given.empty()) return Error::New("请至少勾选「上行」或「下行」其中一个");
    // Uploads first, as the matrix has always measured them.
    for (const char* d : {"up", "down"}) {
      if (std::find(given.begin(), given.end(), d) != given.end()) plan.dirs.emplace_back(d);
    }
  }
  std::string piece;
  auto take = [&]() -> Status {
    if (piece.empty()) return Status::Ok();
    if (!dnsName(piece)) return Error::New(Format("服务器名「%s」不是合法的域名", piece.c_str()));
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (std::find(plan.names.begin(), plan.names.end(), piece) == plan.names.end()) {
      plan.names.push_back(piece);
    }
    piece.clear();
    return Status::Ok();
  };
  for (char c : names) {
    if (c == ',' || c == ' ' || c == ';' || c == '\n' || c == '\t') {
      if (auto st = take(); !st) return st.error();
    } else {
      piece += c;
    }
  }
  if (auto st = take(); !st) return st.error();
  if (plan.names.size() > kMaxMatrixNames) {
    return Error::New(Format("服务器名最多 %zu 个", kMaxMatrixNames));
  }
  return plan;
}

namespace {

// A cell the run does not measure, with the reason its row shows.
void unmeasured(Result& r, int port, const std::string& dir, measure::Reach why, std::string note) {
  r.Port = port;
  r.Proto = "tcp";
  r.Dir = dir;
  r.Reach = why;
  r.Err = std::move(note);
}

// The node's TLS settings with another name in the ClientHello; the
// certificate is still checked against the node's own name.
std::shared_ptr<const TlsConfig> underName(const TlsConfig& own, const std::string& name) {
  auto t = std::make_shared<TlsConfig>();
  t->serverName = name;
  t->verifyName = own.verifyName.empty() ? own.serverName : own.verifyName;
  t->alpn = own.alpn;
  t->caFile = own.caFile;
  return t;
}

}  // namespace

std::vector<MatrixCell> ProtocolMatrix(const Context& ctx, const std::string& host,
                                       std::shared_ptr<const TlsConfig> tls, const MatrixStep& step,
                                       const measure::Options& base, const std::set<int>* served,
                                       const MatrixPlan& plan) {
  const std::vector<std::string> dirs =
      plan.dirs.empty() ? std::vector<std::string>{"up"} : plan.dirs;
  const int total = static_cast<int>(
      dirs.size() * (kMatrixWraps.size() * kMatrixPorts.size() + plan.names.size()));
  std::vector<MatrixCell> cells;
  int j = 0;
  auto labelOf = [](const std::string& wrap, int port, const std::string& dir,
                    const std::string& name) {
    std::string shown = WrapLabel(wrap);
    if (!name.empty()) shown += Format("（服务器名 %s）", name.c_str());
    return Format("%s · TCP/%d %s", shown.c_str(), port, dir == "down" ? "下行" : "上行");
  };
  auto optionsOf = [&](const std::string& wrap, int port, const std::string& dir,
                       const std::string& name) {
    measure::Options o = base;
    o.Host = host;
    o.Port = port;
    o.Proto = "tcp";
    o.Dir = dir;
    o.RateKbps = 0;
    o.TLS = nullptr;
    o.HTTP = false;
    if (wrap == "https") {
      o.TLS = tls && !name.empty() ? underName(*tls, name) : tls;
      o.HTTP = true;
      o.Headers = "browser";
    } else if (wrap == "http") {
      o.HTTP = true;
      o.Headers = "browser";
    } else if (wrap == "http-tool") {
      o.HTTP = true;
      o.Headers = "tool";
    }
    return o;
  };
  // One cell: wrap on port in dir, under the server name `name` when given.
  auto measureCell = [&](const std::string& wrap, int port, const std::string& dir,
                         const std::string& name) {
    ++j;
    const std::string label = labelOf(wrap, port, dir, name);
    auto r = std::make_shared<Result>();
    if (wrap == "https" && !tls) {
      unmeasured(*r, port, dir, measure::Reach::kUnserved, "节点没有 HTTPS 证书");
    } else if (served && !served->count(port)) {
      unmeasured(*r, port, dir, measure::Reach::kUnserved, "");
    } else {
      if (ctx.Done()) return false;
      if (step) step(j, total, label, nullptr);
      *r = measure::Throughput(ctx, optionsOf(wrap, port, dir, name));
    }
    r->Wrap = wrap;
    r->Sni = name;
    if (step) step(j, total, label, r.get());
    cells.push_back({wrap, port, r});
    return !ctx.Done();
  };
  // The one cell of a direction far below the others is measured again, and
  // the faster of its two runs stands: a throttle holds it down both times,
  // an unlucky transfer on a lossy path seldom twice.
  auto retestLone = [&](size_t first, const std::string& dir) {
    const auto lone = LoneSlowCell(std::span<const MatrixCell>(cells).subspan(first));
    if (!lone || ctx.Done()) return;
    MatrixCell& c = cells[first + *lone];
    if (step) step(j, total, labelOf(c.Wrap, c.Port, dir, "") + "（复测）", nullptr);
    Result again = measure::Throughput(ctx, optionsOf(c.Wrap, c.Port, dir, ""));
    if (again.Reach != measure::Reach::kOk || again.Interrupted || again.Mbps <= c.Result->Mbps)
      return;
    again.Wrap = c.Wrap;
    *c.Result = std::move(again);
  };
  for (const auto& dir : dirs) {
    const size_t first = cells.size();
    for (const auto& wrap : kMatrixWraps) {
      for (int port : kMatrixPorts) {
        if (!measureCell(wrap, port, dir, "")) return cells;
      }
    }
    retestLone(first, dir);
    for (const auto& name : plan.names) {
      if (!measureCell("https", 443, dir, name)) return cells;
    }
  }
  return cells;
}

}  // namespace velmora::app
