/*
 * Turns a caller's scope entries into vDC decisions, for one id or as a list.
 */
#include "auth/grants.hpp"

#include <algorithm>

namespace ndd::auth {

bool grants_cover_vdc(const CallerGrants& grants, std::int32_t vdc) {
  if (grants.is_global) return true;
  return std::ranges::any_of(grants.scopes, [&](const ScopeEntry& e) {
    // A vDC entry without a value matches no id.
    return !e.attr_id || (*e.attr_id == kVdcScopeAttribute && e.value == vdc);
  });
}

std::optional<std::vector<std::int32_t>> granted_vdc_ids(const CallerGrants& grants) {
  if (grants.is_global) return std::nullopt;
  std::vector<std::int32_t> ids;
  for (const ScopeEntry& e : grants.scopes) {
    if (e.attr_id == kVdcScopeAttribute && e.value) ids.push_back(*e.value);
  }
  // std::unique drops only neighbouring duplicates, so the sort comes first: 7, 3, 7 becomes 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace ndd::auth
