// The caller's rights for the one method being called, as the permission check found them and as
// method handlers read them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace ndd::auth {

// Attribute id of a scope entry that limits the caller to one vDC (the entry's value).
inline constexpr std::int32_t kVdcScopeAttribute = 1;

// One distinct scope of the caller for the method: (attr_id, role_id, value) is its identity.
struct ScopeEntry {
  std::optional<std::int32_t> attr_id;  // absent: the grant is not scoped
  std::optional<std::int32_t> value;    // a vDC id for attribute 1; the caller himself when self-referencing
  std::int32_t role_id = 0;             // the role the grant came through
  bool global = false;                  // attr_id is absent

  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct CallerGrants {
  std::set<std::int32_t> privileges;  // the privileges that open the method for the caller
  std::vector<ScopeEntry> scopes;     // in the order the grant rows arrived
  bool is_global = false;             // some grant is unscoped: the caller is unrestricted

  // What a handler gets when the permission check was skipped: nothing granted, not global.
  static CallerGrants empty() { return {}; }

  bool has_privilege(std::int32_t id) const { return privileges.contains(id); }
};

// Whether the caller may act on vDC `vdc`: unrestricted, an unscoped grant, or a vDC scope entry
// naming it.
bool grants_cover_vdc(const CallerGrants& grants, std::int32_t vdc);

// None for global grants; otherwise the vDC ids of the vDC scope entries, ascending and without
// duplicates (empty when there are none: the caller may see no vDC).
std::optional<std::vector<std::int32_t>> granted_vdc_ids(const CallerGrants& grants);

}  // namespace ndd::auth
