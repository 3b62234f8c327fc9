// The guard against gaining rights through roles: a caller hands on only what he holds himself.
// Held rights are read with the permission check's own rules, privilege by privilege.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "db/entities/rbac/tables.hpp"

namespace ndd::methods::user {

class HeldPrivileges {
 public:
  // What the grant rows of one user (list_privilege_grants_of_user) give him.
  explicit HeldPrivileges(const std::vector<db::entities::rbac::PrivilegeGrantRow>& rows);

  // Held without any scope limit.
  bool holds_unscoped(std::int32_t privilege_id) const;
  // Whether a grant of the same privilege to another user reaches no further than this holder's
  // own: an unscoped grant needs an unscoped one; a scope value needs an unscoped grant or that
  // value; a self-referencing attribute (another user's self) needs an unscoped grant or the
  // same attribute on the holder's self.
  bool covers(const db::entities::rbac::PrivilegeGrantRow& grant) const;

 private:
  struct Held {
    bool unscoped = false;
    std::set<std::pair<std::int32_t, std::int32_t>> values;  // (attribute, value)
    std::set<std::int32_t> self_attributes;
  };
  std::map<std::int32_t, Held> held_;
};

// What `uid` holds now.
Result<HeldPrivileges, db::DbError> read_held_privileges(db::Tx& tx, std::int32_t uid);

// The lowest privilege id among the grants in `after` that `before` lacks (what a change of
// one user's roles gave him, role by role) which `giver` does not cover; none when the change
// stays within the giver's rights.
std::optional<std::int32_t> first_uncovered_gain(const HeldPrivileges& giver,
                                                 const std::vector<db::entities::rbac::PrivilegeGrantRow>& before,
                                                 const std::vector<db::entities::rbac::PrivilegeGrantRow>& after);

// The first id of `privilege_ids`, in list order, that `giver` does not hold unscoped: a role's
// privileges reach every holder of the role, at whatever scope he holds it.
std::optional<std::int32_t> first_not_held_unscoped(const HeldPrivileges& giver,
                                                    const std::vector<std::int32_t>& privilege_ids);

// Privileges that manage roles stay with the fixed roles: no custom role carries them.
inline bool is_role_management_privilege(std::int32_t id) { return id >= 7111 && id <= 7114; }

// The first scope attribute, in list order, that a custom role may not declare (only the tenant
// attribute may be); `self_referencing` tells the self-referencing attribute from an unknown one.
struct RefusedScope {
  std::int32_t id = 0;
  bool self_referencing = false;
};
std::optional<RefusedScope> first_refused_scope(const std::vector<std::int32_t>& scope_ids);

}  // namespace ndd::methods::user
