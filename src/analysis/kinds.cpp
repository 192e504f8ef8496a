/*
 * Converts kinds and confidences to their report text and back. Each type has one table that both
 * directions search, so the text Name gives for a listed value is the text the parser looks for.
 */
#include "analysis/kinds.h"

#include "base/enum_text.h"

namespace velmora::analysis {

namespace {

// A new Kind needs a row here as well as an entry in kAllKinds. Changing a text affects reports
// already stored with the old one.
constexpr EnumText<Kind> kKindText[] = {
    {Kind::kOk, "ok"},
    {Kind::kPortShaping, "port_shaping"},
    {Kind::kPortBlocked, "port_blocked"},
    {Kind::kDegraded, "degraded"},
    {Kind::kProtocolShaping, "protocol_shaping"},
    {Kind::kInconclusive, "inconclusive"},
};

constexpr EnumText<Confidence> kConfidenceText[] = {
    {Confidence::kLow, "low"},
    {Confidence::kMedium, "medium"},
    {Confidence::kHigh, "high"},
};

}  // namespace

std::string_view Name(Kind k) { return TextOfValue(kKindText, k); }
std::string_view Name(Confidence c) { return TextOfValue(kConfidenceText, c); }
std::string_view Name(std::optional<Kind> k) { return k ? Name(*k) : std::string_view(); }
std::string_view Name(std::optional<Confidence> c) { return c ? Name(*c) : std::string_view(); }
std::optional<Kind> ParseKind(std::string_view text) { return ValueOfText(kKindText, text); }
std::optional<Confidence> ParseConfidence(std::string_view text) {
  return ValueOfText(kConfidenceText, text);
}

}  // namespace velmora::analysis
