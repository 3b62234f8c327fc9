// How a reader names a JSON value it did not expect, as in "invalid type: boolean `true`, expected
// a string": "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ndd::core {

std::string json_value_kind(const nlohmann::json& v);

}  // namespace ndd::core
