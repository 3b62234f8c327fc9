// The grants a method suite hands the router in place of the permission check's: an unrestricted
// caller, or one limited to a single vDC. Header only.
#pragma once

#include <cstdint>

#include "auth/grants.hpp"

namespace nivaro_test {

inline ndd::auth::CallerGrants global_grants() {
  ndd::auth::CallerGrants g;
  g.is_global = true;
  g.scopes.push_back({.global = true});
  return g;
}

inline ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc});
  return g;
}

}  // namespace nivaro_test
