// Who may act on one edge router, and the record of the methods that name one edge only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ndd::auth {
struct CallerGrants;
}

namespace ndd::methods::edge {

// Unrestricted grants, an unscoped entry, a vDC entry naming the edge's vDC (when it has one) or
// an owner entry naming its owner.
bool edge_access_allowed(const ::ndd::auth::CallerGrants& grants, std::int32_t owner, std::optional<std::int32_t> vdc_id);

// "edge_id: Validation error: regex [...]" for an id that is no lower-case hyphenated UUID.
std::optional<std::string> edge_id_failure(const std::string& edge_id);

}  // namespace ndd::methods::edge
