// The grants a method suite hands the router in place of the permission check's: an unrestricted
// caller, or one limited to some vDCs. Header only.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/grants.hpp"

namespace nivaro_test {

inline ndd::auth::CallerGrants global_grants() {
  ndd::auth::CallerGrants g;
  g.is_global = true;
  g.scopes.push_back({.global = true});
  return g;
}

// A caller limited to the tenants `vdcs`.
inline ndd::auth::CallerGrants vdc_grants(const std::vector<std::int32_t>& vdcs) {
  ndd::auth::CallerGrants g;
  for (auto v : vdcs) g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = v});
  return g;
}

}  // namespace nivaro_test
