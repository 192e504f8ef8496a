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
#include "measure/measure.h"

namespace velmora::app {

// Called before each measured cell (result null) and after every cell.
using MatrixStep = std::function<void(int begun, int total, const std::string& label,
                                      const measure::Result* result)>;

// The eight cells in matrix order (fewer when ctx ends: no cell starts after
// a stop). tls: settings for the HTTPS cells, null when the node has no
// certificate: those two cells are then left unmeasured ("节点没有 HTTPS
// 证书"). served: the TCP ports the node serves, null when unknown; a cell on
// another port is left unmeasured as not provided. base: the caller's options.
std::vector<analysis::MatrixCell> ProtocolMatrix(const Context& ctx, const std::string& host,
                                                 std::shared_ptr<const TlsConfig> tls,
                                                 const MatrixStep& step,
                                                 const measure::Options& base,
                                                 const std::set<int>* served = nullptr);

}  // namespace velmora::app
