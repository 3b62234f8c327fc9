// How far a user's role assignments reach: for each assignment, whether its role declares scope
// attributes and which scope values the assignment carries. The password reset of a caller held
// within tenants compares its own reach with the target's.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "db/entities/common.hpp"

namespace ndd::db::entities::user {

struct RoleAssignmentReach {
  std::int32_t role_id = 0;
  bool role_declares_scopes = false;    // management.role_scopes holds rows for the role
  bool has_scope_values = false;        // management.user_role_scope holds rows for the assignment
  std::set<std::int32_t> vdc_ids;       // the values of the vDC attribute
};

// The assignments of `user_id`, by role; only those whose role carries `privilege_id` when given.
Result<std::vector<RoleAssignmentReach>, DbError> role_assignment_reach(Tx& tx, std::int32_t user_id,
                                                                        std::optional<std::int32_t> privilege_id);

}  // namespace ndd::db::entities::user
