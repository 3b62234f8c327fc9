// What a role change may give a user, compared with what the giver holds: scope by scope, the
// self-referencing attribute included, role by role.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "methods/user/role_escalation.hpp"

namespace methods_user_roles_test {
namespace {

using ndd::db::entities::rbac::PrivilegeGrantRow;
using ndd::methods::user::first_uncovered_gain;
using ndd::methods::user::HeldPrivileges;

// Without attribute and value the grant has no limit. The role number matters as well as the
// privilege, because gains are compared per role.
PrivilegeGrantRow unscoped(std::int32_t role, std::int32_t privilege) { return {role, privilege, {}, {}, false}; }
// Attribute 1 is the vDC attribute, and the value is the vDC id.
PrivilegeGrantRow in_vdc(std::int32_t role, std::int32_t privilege, std::int32_t vdc) {
  return {role, privilege, 1, vdc, false};
}
// Attribute 2 refers to the user himself: the value is his own id and the last field marks the row
// as self-referencing.
PrivilegeGrantRow self(std::int32_t role, std::int32_t privilege, std::int32_t user) {
  return {role, privilege, 2, user, true};
}

// Each case compares a user's grants before and after a change with what the giver holds, and
// expects the lowest privilege id not covered, or nothing. In the self case the values differ, 60
// against the giver's 50, yet it is covered, because self is matched as self and not by id.
TEST(RoleEscalation, AGainMustLieWithinTheGiversGrants) {
  // The giver (user 50): privilege 1 unscoped, 2 in vDC 5, 3 on himself only.
  const HeldPrivileges giver({unscoped(7, 1), in_vdc(8, 2, 5), self(9, 3, 50)});
  // With {6, 1, 4} gained, 1 is covered and 4 is named although 6 comes first in the list. With
  // vDC 6 both before and after, only vDC 5 is new, and the giver covers it.
  const struct {
    const char* name;
    std::vector<PrivilegeGrantRow> before;
    std::vector<PrivilegeGrantRow> after;
    std::optional<std::int32_t> uncovered;
  } cases[] = {
      {"unscoped privilege held unscoped", {}, {unscoped(20, 1)}, std::nullopt},
      {"held unscoped covers any vDC", {}, {in_vdc(20, 1, 9)}, std::nullopt},
      {"vDC privilege in the giver's vDC", {}, {in_vdc(20, 2, 5)}, std::nullopt},
      {"vDC privilege in another vDC", {}, {in_vdc(20, 2, 6)}, 2},
      {"vDC privilege unscoped", {}, {unscoped(20, 2)}, 2},
      {"self scope to another user's self", {}, {self(20, 3, 60)}, std::nullopt},
      {"self-held privilege unscoped", {}, {unscoped(20, 3)}, 3},
      {"not held at all", {}, {unscoped(20, 4)}, 4},
      {"the lowest uncovered id is named", {}, {unscoped(20, 6), unscoped(20, 1), unscoped(20, 4)}, 4},
      {"what the role gave before is no gain", {in_vdc(20, 2, 6)}, {in_vdc(20, 2, 6), in_vdc(20, 2, 5)}, std::nullopt},
      {"held through another role is still a gain of this one", {unscoped(30, 4)}, {unscoped(30, 4), unscoped(20, 4)},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_uncovered_gain(giver, c.before, c.after), c.uncovered);
  }
}

}  // namespace
}  // namespace methods_user_roles_test
