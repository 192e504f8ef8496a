#include "app/matrixrun.h"

#include "base/format.h"

namespace velmora::app {

using analysis::kMatrixPorts;
using analysis::kMatrixWraps;
using analysis::MatrixCell;
using analysis::WrapLabel;
using measure::Result;

std::vector<MatrixCell> ProtocolMatrix(const Context& ctx, const std::string& host,
                                       std::shared_ptr<const TlsConfig> tls, const MatrixStep& step,
                                       const measure::Options& base) {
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
        r->Port = port;
        r->Proto = "tcp";
        r->Dir = "up";
        r->Reach = measure::Reach::kReserved;
        r->Err = "节点没有 HTTPS 证书，这一格无法测量";
      } else {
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
