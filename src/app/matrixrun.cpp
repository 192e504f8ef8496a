#include "app/matrixrun.h"

#include "base/format.h"

namespace velmora::app {

using analysis::kMatrixPorts;
using analysis::kMatrixWraps;
using analysis::MatrixCell;
using analysis::WrapLabel;
using measure::Result;

namespace {

// A cell the run does not measure, with the reason its row shows.
void unmeasured(Result& r, int port, measure::Reach why, std::string note) {
  r.Port = port;
  r.Proto = "tcp";
  r.Dir = "up";
  r.Reach = why;
  r.Err = std::move(note);
}

}  // namespace

std::vector<MatrixCell> ProtocolMatrix(const Context& ctx, const std::string& host,
                                       std::shared_ptr<const TlsConfig> tls, const MatrixStep& step,
                                       const measure::Options& base, const std::set<int>* served) {
  const int total = static_cast<int>(kMatrixWraps.size() * kMatrixPorts.size());
  std::vector<MatrixCell> cells;
  int j = 0;
  for (const auto& wrap : kMatrixWraps) {
    for (int port : kMatrixPorts) {
      ++j;
      const std::string label = Format("%s · TCP/%d 上行", WrapLabel(wrap).c_str(), port);
      measure::Options o = base;
      o.Host = host;
      o.Port = port;
      o.Proto = "tcp";
      o.Dir = "up";
      o.RateKbps = 0;
      o.TLS = nullptr;
      o.HTTP = false;
      if (wrap == "https") {
        o.TLS = tls;
        o.HTTP = true;
        o.Headers = "browser";
      } else if (wrap == "http") {
        o.HTTP = true;
        o.Headers = "browser";
      } else if (wrap == "http-tool") {
        o.HTTP = true;
        o.Headers = "tool";
      }
      auto r = std::make_shared<Result>();
      if (wrap == "https" && !tls) {
        unmeasured(*r, port, measure::Reach::kUnserved, "节点没有 HTTPS 证书");
      } else if (served && !served->count(port)) {
        unmeasured(*r, port, measure::Reach::kUnserved, "");
      } else {
        if (ctx.Done()) return cells;
        if (step) step(j, total, label, nullptr);
        *r = measure::Throughput(ctx, o);
      }
      r->Wrap = wrap;
      if (step) step(j, total, label, r.get());
      cells.push_back({wrap, port, r});
      if (ctx.Done()) return cells;
    }
  }
  return cells;
}

}  // namespace velmora::app
