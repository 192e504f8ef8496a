// Pieces the two store implementations share: how a node record is kept in a
// row, and the rule that judges a sign-in code.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "center/store.h"

namespace velmora::center::detail {

// A token's expiry moves forward at most once per this step (one write a
// day per token, not one per request).
constexpr UnixNs kRenewStep = 86400LL * 1'000'000'000;
// The bucket of a budget.
constexpr UnixNs kHour = 3600LL * 1'000'000'000;

// The record text (without LastSeen) and the last-seen time of n.
std::pair<std::string, UnixNs> NodeRow(const report::Node& n);
// The node of a stored row, or none when the record no longer decodes.
std::optional<report::Node> NodeFromRow(const std::string& record, UnixNs seen);

bool Holds(const std::vector<std::string>& keys, const std::string& key);

// A code check against the stored hash, expiry and tries left.
CodeCheck Judge(const std::string& want, UnixNs expires, int64_t tries, const std::string& given,
                UnixNs now);

}  // namespace velmora::center::detail
