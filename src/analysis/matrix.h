// The protocol × port matrix: its cells (uploads in four dressings on ports
// 443 and 80, measured by app::ProtocolMatrix), and the decision on what an
// upload throttle keys on (port, protocol, protocol/port match, or the HTTP
// request's headers).
#pragma once

#include <memory>
#include <optional>
#include <span>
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

// The one cell of a direction's grid that ran far slower than the fastest,
// when exactly one did (cells under a server name of their own are not
// counted): on a lossy path one transfer can lose its window early and not
// win it back in a few seconds, while a throttle that slowed one cell slows
// it again. The run measures it once more.
std::optional<size_t> LoneSlowCell(std::span<const MatrixCell> cells);
// One slow flag per result, or nothing when no result is a "native" one.
std::optional<std::vector<bool>> SlowCells(const std::vector<Result>& results);

}  // namespace velmora::analysis
