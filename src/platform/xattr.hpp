// Extended attributes of a path itself (a symbolic link is not followed). Names carry their
// namespace prefix, "user.x.dir-feature.ttl"; on Linux the "user." namespace is used as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ndd::platform {

// The attribute's value, none when the path has no such attribute, or the errno of the failure.
Result<std::optional<std::vector<std::uint8_t>>, int> get_xattr(const std::string& path, const std::string& name);

// Creates or replaces the attribute; the errno of the failure.
Result<void, int> set_xattr(const std::string& path, const std::string& name, std::span<const std::uint8_t> value);

}  // namespace ndd::platform
