// The protocol × port matrix: its cells (uploads in four dressings on ports
// 443 and 80, measured by app::ProtocolMatrix), and the decision on what an
// upload throttle keys on (port, protocol, protocol/port match, or the HTTP
// request's headers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/verdict.h"
#include "measure/measure.h"

namespace velmora::analysis {

inline const std::vector<std::string> kMatrixWraps = {"https", "http", "http-tool", "native"};
inline const std::vector<int> kMatrixPorts = {443, 80};

struct MatrixCell {
  std::string Wrap;
  int Port = 0;
  std::shared_ptr<measure::Result> Result;  // owned by the cell
};

Json ToJson(const MatrixCell& c);

// Display name of a wrap key.
std::string WrapLabel(const std::string& wrap);
// The first matrix port other than p (p itself when there is none).
int otherPort(int p);

Verdict DecideMatrix(const std::vector<MatrixCell>& cells);
// One slow flag per result, or nothing when no result is a "native" one.
std::optional<std::vector<bool>> SlowCells(const std::vector<Result>& results);

}  // namespace velmora::analysis
