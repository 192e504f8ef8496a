// The measuring loop of the protocol × port matrix: one upload per dressing
// and port, one after another, each on its own connection. The decision on
// the cells stays with the analysis (DecideMatrix, SlowCells).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/matrix.h"
#include "base/context.h"
#include "base/error.h"
#include "measure/measure.h"

namespace velmora::app {

// Called before each measured cell (result null) and after every cell.
using MatrixStep = std::function<void(int begun, int total, const std::string& label,
                                      const measure::Result* result)>;

// What a matrix run measures: the directions ("up", "down"; none: uploads
// only) and the server names sent beside the node's own, each one more HTTPS
// cell on 443 per direction.
inline constexpr size_t kMaxMatrixNames = 8;

struct MatrixPlan {
  std::vector<std::string> dirs;
  std::vector<std::string> names;
};

// The plan from a user's texts: dirs as "up,down" (empty: uploads only),
// names separated by commas or spaces (each a DNS name, at most 8).
Expected<MatrixPlan> ParseMatrixPlan(const std::string& dirs, const std::string& names);

// Per direction, the eight cells in matrix order, then one HTTPS cell on 443
// per server name (fewer when ctx ends: no cell starts after a stop). tls:
// settings for the HTTPS cells, null when the node has no certificate: those
// cells are then left unmeasured ("节点没有 HTTPS 证书"). served: the TCP
// ports the node serves, null when unknown; a cell on another port is left
// unmeasured as not provided. base: the caller's options.
std::vector<analysis::MatrixCell> ProtocolMatrix(const Context& ctx, const std::string& host,
                                                 std::shared_ptr<const TlsConfig> tls,
                                                 const MatrixStep& step,
                                                 const measure::Options& base,
                                                 const std::set<int>* served = nullptr,
                                                 const MatrixPlan& plan = {});

}  // namespace velmora::app
