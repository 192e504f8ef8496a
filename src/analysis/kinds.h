// What a verdict concludes (Kind) and how sure it is (Confidence), with the
// one mapping between each value and the text reports, answers and the
// center's store carry ("port_shaping", "high", ...).
#pragma once

#include <optional>
#include <string_view>

namespace velmora::analysis {

enum class Kind {
  kOk,               // nothing port- or protocol-specific found
  kPortShaping,      // one port is throttled
  kPortBlocked,      // one port does not get through
  kDegraded,         // slower than it should be, without a shaper's mark
  kProtocolShaping,  // traffic is throttled by what it carries
  kInconclusive,     // the tests cannot tell
};

enum class Confidence { kLow, kMedium, kHigh };

inline constexpr Kind kAllKinds[] = {Kind::kOk,       Kind::kPortShaping,     Kind::kPortBlocked,
                                     Kind::kDegraded, Kind::kProtocolShaping, Kind::kInconclusive};
inline constexpr Confidence kAllConfidences[] = {Confidence::kLow, Confidence::kMedium,
                                                 Confidence::kHigh};

// The text of a value in reports and answers; "" for none (a verdict or
// shape no rule has judged yet).
std::string_view Name(Kind k);
std::string_view Name(Confidence c);
std::string_view Name(std::optional<Kind> k);
std::string_view Name(std::optional<Confidence> c);
// The value a report's text names; nullopt for text no value has (a report
// from another version may carry kinds this one does not know).
std::optional<Kind> ParseKind(std::string_view text);
std::optional<Confidence> ParseConfidence(std::string_view text);

}  // namespace velmora::analysis
