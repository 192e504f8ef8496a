// The node record in JSON, both ways (the record itself and its checks are in
// report/node_record.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/node_record.h"

namespace velmora::report {

using Json = nlohmann::ordered_json;

// Which keys the JSON form writes: the directory's form leaves the optional
// ones out when empty, zero or false; the window's writes each of them.
enum class NodeKeys { kSet, kEvery };

// The record with the keys in table order; optional keys left out when empty,
// zero or false (kSet); last_seen written (UTC) only when set.
Json ToJson(const Node& n, NodeKeys keys = NodeKeys::kSet);

// Decodes one record. Every key may be missing (or null), leaving the field
// zero or empty; unknown keys are ignored. A key of the wrong type, an
// integer out of range or an unreadable last_seen is an error.
Expected<Node> NodeFromJson(const Json& j);

// Decodes a /api/nodes reply body: one JSON array of records, in order.
// Data after the first JSON value is ignored; null elements are skipped.
Expected<std::vector<Node>> ParseNodeList(std::string_view body);

}  // namespace velmora::report
