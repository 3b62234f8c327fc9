// The caller's authorisation scope as method bodies read it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ndd::core::auth {

// Attribute id of a scope entry that limits the caller to one vDC (the entry's value).
inline constexpr std::int32_t kVdcScopeAttribute = 1;

struct ScopeEntry {
  std::optional<std::int32_t> attr_id;
  std::optional<std::int32_t> value;
};

struct CallerGrants {
  // Set when the caller's scope is not limited.
  bool unrestricted = false;
  std::vector<ScopeEntry> scope;
};

// None for unrestricted grants; otherwise the vDC ids of the vDC scope entries, ascending and
// without duplicates (empty when there are none).
std::optional<std::vector<std::int32_t>> granted_vdc_ids(const CallerGrants& grants);

}  // namespace ndd::core::auth
