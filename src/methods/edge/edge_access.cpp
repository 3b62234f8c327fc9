/*
 * Decides from a caller's grants whether one edge router is within reach, and words the failure
 * for a malformed edge id.
 */
#include "methods/edge/edge_access.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/types/patterns.hpp"

namespace ndd::methods::edge {

namespace {
constexpr std::int32_t kOwnerScopeAttribute = 2;
}

bool edge_access_allowed(const ::ndd::auth::CallerGrants& grants, std::int32_t owner, std::optional<std::int32_t> vdc_id) {
  if (grants.is_global) return true;
  for (const auto& scope : grants.scopes) {
    // One entry without an attribute is enough, whatever the other entries say.
    if (!scope.attr_id) return true;
    // An edge without a vDC never matches here; an owner or unscoped entry must admit the caller.
    if (*scope.attr_id == ::ndd::auth::kVdcScopeAttribute && vdc_id && scope.value == *vdc_id) return true;
    if (*scope.attr_id == kOwnerScopeAttribute && scope.value == owner) return true;
  }
  return false;
}

std::optional<std::string> edge_id_failure(const std::string& edge_id) {
  if (core::types::is_canonical_uuid(edge_id)) return std::nullopt;
  // dump() puts the id in quotes and escapes it; the doubled braces print as single ones.
  return fmt::format("edge_id: Validation error: regex [{{\"value\": String({})}}]", nlohmann::json(edge_id).dump());
}

}  // namespace ndd::methods::edge
