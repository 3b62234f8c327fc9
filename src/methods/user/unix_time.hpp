// Whole Unix seconds of the role and account time stamps the user methods answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"

namespace ndd::methods::user {

// The fraction of a second is dropped towards the past, so a time before 1970 is negative.
inline std::int64_t unix_seconds(db::entities::Timestamp ts) {
  return std::chrono::floor<std::chrono::seconds>(ts).time_since_epoch().count();
}

inline nlohmann::json unix_seconds_or_null(const std::optional<db::entities::Timestamp>& ts) {
  return ts ? nlohmann::json(unix_seconds(*ts)) : nlohmann::json(nullptr);
}

}  // namespace ndd::methods::user
