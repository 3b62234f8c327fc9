/*
 * Turns the flat join of a user's role assignments and their scope values into one
 * RoleAssignmentReach per role. The statement yields its rows ordered by role, and the loop folds
 * neighbouring rows together.
 */
#include "db/entities/user/role_reach.hpp"

namespace ndd::db::entities::user {

namespace {

// One row per scope value of an assignment, or one row with NULL attr_id for an assignment
// without values.
constexpr std::string_view kRoleAssignmentReach = R"(
SELECT ur.role_id, urs.attr_id, urs.value,
       EXISTS (SELECT 1 FROM management.role_scopes rs WHERE rs.role_id = ur.role_id) AS role_declares_scopes
  FROM management.user_role ur
  LEFT JOIN management.user_role_scope urs ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id
 WHERE ur.user_id = $1
   AND ($2::integer IS NULL OR EXISTS (SELECT 1 FROM management.role_privilege rp
                                        WHERE rp.role_id = ur.role_id AND rp.privilege_id = $2::integer))
 ORDER BY ur.role_id)";

struct ReachRow {
  std::int32_t role_id = 0;
  std::optional<std::int32_t> attr_id;
  std::optional<std::int32_t> value;
  bool role_declares_scopes = false;
  static Result<ReachRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] {
      return ReachRow{field<std::int32_t>(row, p, "role_id"), field<std::optional<std::int32_t>>(row, p, "attr_id"),
                      field<std::optional<std::int32_t>>(row, p, "value"), field<bool>(row, p, "role_declares_scopes")};
    });
  }
};

// The attr_id under which a scope value is a vDC id; values of other attributes set
// has_scope_values but stay out of vdc_ids.
constexpr std::int32_t kVdcAttribute = 1;

}  // namespace

Result<std::vector<RoleAssignmentReach>, DbError> role_assignment_reach(Tx& tx, std::int32_t user_id,
                                                                        std::optional<std::int32_t> privilege_id) {
  auto rows = read_all<ReachRow>(tx, kRoleAssignmentReach, user_id, privilege_id);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<RoleAssignmentReach> out;
  for (const auto& r : *rows) {
    // Comparing with the last entry alone is enough because of the ORDER BY on role_id. Rows
    // (4,1,10), (4,1,12), (9,NULL,NULL) give role 4 with vDCs {10,12} and role 9 without values.
    if (out.empty() || out.back().role_id != r.role_id)
      out.push_back({.role_id = r.role_id, .role_declares_scopes = r.role_declares_scopes});
    auto& a = out.back();
    // NULL comes from the LEFT JOIN: the assignment exists but has no scope row.
    if (!r.attr_id) continue;
    a.has_scope_values = true;
    if (*r.attr_id == kVdcAttribute && r.value) a.vdc_ids.insert(*r.value);
  }
  return out;
}

}  // namespace ndd::db::entities::user
