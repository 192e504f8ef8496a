// The protocol × port matrix: uploads in four dressings on ports 443 and 80,
// and the decision on what an upload throttle keys on (port, protocol,
// protocol/port match, or the HTTP request's headers).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/verdict.h"
#include "base/context.h"
#include "measure/measure.h"

namespace velmora::analysis {

inline const std::vector<std::string> kMatrixWraps = {"https", "http", "http-tool", "native"};
inline const std::vector<int> kMatrixPorts = {443, 80};

struct MatrixCell {
  std::string Wrap;
  int Port = 0;
  std::shared_ptr<Result> Result_;  // owned by the cell
};

Json ToJson(const MatrixCell& c);

// Display name of a wrap key.
std::string WrapLabel(const std::string& wrap);
// The first matrix port other than p (p itself when there is none).
int otherPort(int p);

// Called before each measured cell (result null) and after every cell.
using MatrixStep = std::function<void(int begun, int total, const std::string& label,
                                      const Result* result)>;

// The eight cells in matrix order. tls: settings for the HTTPS cells, null
// when the node has no certificate. base: the caller's options.
std::vector<MatrixCell> ProtocolMatrix(const Context& ctx, const std::string& host,
                                       std::shared_ptr<const TlsConfig> tls,
                                       const MatrixStep& step, const measure::Options& base);

Verdict DecideMatrix(const std::vector<MatrixCell>& cells);
// One slow flag per result, or nothing when no result is a "native" one.
std::optional<std::vector<bool>> SlowCells(const std::vector<Result>& results);

}  // namespace velmora::analysis
