// Lookups in a table of (value, text) pairs: the one place an enum's values
// and the text they are written as in documents meet.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora {

template <typename E>
using EnumText = std::pair<E, std::string_view>;

// The text of v in table; empty when v has no row.
template <typename E, size_t N>
constexpr std::string_view TextOfValue(const EnumText<E> (&table)[N], E v) {
  for (const auto& [value, text] : table) {
    if (value == v) return text;
  }
  return {};
}

// The value whose text is exactly t; nullopt when no row has it.
template <typename E, size_t N>
constexpr std::optional<E> ValueOfText(const EnumText<E> (&table)[N], std::string_view t) {
  for (const auto& [value, text] : table) {
    if (text == t) return value;
  }
  return std::nullopt;
}

}  // namespace velmora
