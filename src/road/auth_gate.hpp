// What the authentication gate reads of a request itself; the gate runs inside the admission
// (admission.hpp), on the admission's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ndd::road {

inline constexpr std::string_view kStatusMapMethod = "get-statusmap";

// params.auth.cookie when it is a JSON string.
std::optional<std::string> extract_session_cookie(const std::optional<nlohmann::json>& params);

}  // namespace ndd::road
