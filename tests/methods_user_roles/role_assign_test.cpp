// user-role-assign and user-role-deassign through the router: decoding, the main paths, every
// refusal with its rollback, and that nobody hands on rights he does not hold or gives himself
// roles.
#include <string>

#include <gtest/gtest.h>

#include "jsonrpc/jsonrpc.hpp"
#include "methods/user/user_role_assign.hpp"
#include "methods_user_roles/role_fixture.hpp"

namespace methods_user_roles_test {
namespace {

// Sends assignments and removals through the router as a chosen caller, then reads the role, scope
// and user rows back with SQL to see what each call left behind. Successful calls go through
// data(), which records a failure if the call is refused; refusals go as tables to
// expect_refusals, which compares code and message. State is set up by direct inserts where a test
// needs a starting point, and a user's modified time is set to 2001 beforehand so that a later
// touch, or its absence, shows. The roles, privileges and callers come from RoleDb, loaded once
// for the suite.
class RoleAssignment : public RoleDb {
 protected:
  // Returns the reply's data, an empty object on success. A refused call yields null from data(),
  // so a comparison with json::object() fails as well. A vDC given here travels inside attrs;
  // tests of the top-level vdc_id build their own params.
  static json assign(std::int32_t by, std::int32_t user, std::int32_t role, std::optional<std::int32_t> vdc = {}) {
    json p{{"user_id", user}, {"role_id", role}};
    if (vdc) p["attrs"] = json{{"vdc_id", *vdc}};
    return data(call("user-role-assign", by, p));
  }
  // Joins the scope values in ascending order, so two vDCs read as "5,7" whatever the order they
  // were given in. With no rows string_agg gives NULL, which coalesce turns into an empty string.
  // Values of every attribute are joined, not only those of the vDC attribute.
  static std::string vdcs_of(std::int32_t user, std::int32_t role) {
    return scalar(
        "SELECT coalesce(string_agg(value::text, ',' ORDER BY value), '') FROM management.user_role_scope "
        "WHERE user_id = " + std::to_string(user) + " AND role_id = " + std::to_string(role));
  }
  // Looks only at the assignment row, not at its scope values; a role can be held here while
  // vdcs_of is empty. Exactly one row is demanded, so a duplicated assignment would also read as
  // false.
  static bool holds(std::int32_t user, std::int32_t role) {
    return count("management.user_role WHERE user_id = " + std::to_string(user) +
                 " AND role_id = " + std::to_string(role)) == 1;
  }
};

TEST_F(RoleAssignment, ParamsDecoding) {
  using ndd::methods::user::UserRoleAssignParams;
  // A null failure marks a row that must decode, and only then are the three expected values
  // compared. In rows with a failure text the ids are placeholders set to 0. The rows show that a
  // bad vDC is dropped silently while a bad user or role id refuses the whole call, and that range
  // errors of both ids are reported together, one per line.
  const struct {
    const char* name;
    std::optional<json> params;
    std::int32_t user_id;
    std::int32_t role_id;
    std::optional<std::int32_t> vdc_id;
    const char* failure;
  } cases[] = {
      {"ids as text, vDC in attrs as text", json{{"user_id", "15"}, {"role_id", "+7"}, {"attrs", {{"vdc_id", "12"}}}},
       15, 7, 12, nullptr},
      {"unreadable attrs vDC falls back to the top level",
       json{{"user_id", 15}, {"role_id", 7}, {"attrs", {{"vdc_id", "abc"}}}, {"vdc_id", 12}}, 15, 7, 12, nullptr},
      {"unreadable attrs vDC alone is absent",
       json{{"user_id", 15}, {"role_id", 7}, {"attrs", {{"vdc_id", "abc"}}}}, 15, 7, std::nullopt, nullptr},
      {"attrs as an array is ignored", json{{"user_id", 15}, {"role_id", 7}, {"attrs", {12}}}, 15, 7, std::nullopt,
       nullptr},
      {"null attrs vDC", json{{"user_id", 15}, {"role_id", 7}, {"attrs", {{"vdc_id", nullptr}}}}, 15, 7, std::nullopt,
       nullptr},
      {"absent params", std::nullopt, 0, 0, std::nullopt, "params required"},
      {"params as an array", json::array({15, 7}), 0, 0, std::nullopt, "missing or invalid user_id"},
      {"user id with a fraction", json{{"user_id", 1.5}, {"role_id", 7}}, 0, 0, std::nullopt,
       "missing or invalid user_id"},
      {"empty user id", json{{"user_id", ""}, {"role_id", 7}}, 0, 0, std::nullopt, "missing or invalid user_id"},
      {"lone sign", json{{"user_id", "+"}, {"role_id", 7}}, 0, 0, std::nullopt, "missing or invalid user_id"},
      {"no role id", json{{"user_id", 15}}, 0, 0, std::nullopt, "missing or invalid role_id"},
      {"negative user id", json{{"user_id", -1}, {"role_id", 7}}, 0, 0, std::nullopt,
       R"(user_id: Validation error: range [{"min": Number(0.0), "value": Number(-1)}])"},
      {"both negative", json{{"user_id", -1}, {"role_id", -2}}, 0, 0, std::nullopt,
       "user_id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]\n"
       "role_id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-2)}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = UserRoleAssignParams::parse(JsonRpcRequest::create("user-role-assign", c.params));
    // A refused parse holds no params, so the row ends here before anything reads through p.
    if (c.failure != nullptr) {
      ASSERT_FALSE(p);
      // The error is turned into its JSON-RPC form because the code and text a client receives are
      // what is fixed; -32602 is the standard code for invalid params.
      const auto reply = p.error().to_jsonrpc_response(std::nullopt);
      EXPECT_EQ(reply.code, -32602);
      EXPECT_EQ(reply.message, c.failure);
      continue;
    }
    ASSERT_TRUE(p) << p.error().debug_string();
    EXPECT_EQ(p->user_id, c.user_id);
    EXPECT_EQ(p->role_id, c.role_id);
    EXPECT_EQ(p->vdc_id, c.vdc_id);
  }
}

TEST_F(RoleAssignment, AssignGivesUnscopedRolesOnceAndScopedRolesPerVdc) {
  // Role 10100 has no row in role_scopes, which makes it unscoped, so vDC 9 must leave no scope
  // value; the empty vdcs_of below confirms it.
  EXPECT_EQ(assign(1, 823, 10100, 9), json::object()) << "a vDC given with an unscoped role is ignored";
  // The grant time is kept to show that a repeated assignment leaves the existing row alone.
  // Deleting and inserting it again would still satisfy holds() but could change this time.
  const std::string granted = scalar("SELECT granted_ts::text FROM management.user_role WHERE user_id = 823 AND role_id = 10100");
  // Setting the time back makes the second call's touch visible: even an assignment that adds
  // nothing moves the user's modified time forward.
  sql("UPDATE management.an_user SET modified = '2001-01-01' WHERE id = 823");
  EXPECT_EQ(assign(1, 823, 10100), json::object());
  EXPECT_EQ(scalar("SELECT granted_ts::text FROM management.user_role WHERE user_id = 823 AND role_id = 10100"), granted);
  EXPECT_EQ(scalar("SELECT modified > '2001-01-02' FROM management.an_user WHERE id = 823"), "t");
  EXPECT_EQ(vdcs_of(823, 10100), "");

  // The two vDCs arrive in the two accepted forms, 5 inside attrs and 7 at the top level with the
  // user id as text. The second call adds to the first rather than replacing it, so the values
  // read "5,7" under a single assignment row.
  EXPECT_EQ(assign(1, 823, 10101, 5), json::object());
  EXPECT_EQ(data(call("user-role-assign", 1, json{{"user_id", "823"}, {"role_id", 10101}, {"vdc_id", 7}})),
            json::object());
  EXPECT_EQ(vdcs_of(823, 10101), "5,7");
  EXPECT_TRUE(holds(823, 10101));
}

TEST_F(RoleAssignment, AssignRefusalsChangeNothing) {
  // User 825 starts with role 10101 at vDC 5 so that the last case below repeats an existing
  // assignment. Unlike the repeat of an unscoped role, which succeeds, this one is refused with
  // -22321.
  sql("INSERT INTO management.user_role (user_id, role_id) VALUES (825, 10101)");
  sql("INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (825, 10101, 1, 5)");
  // The row makes sure user 9 exists, so the refusal must come from his being built in and not
  // from a missing user; the conflict clause keeps a row that is there already.
  sql("INSERT INTO management.an_user (id, name, active) VALUES (9, 'builtin', true) ON CONFLICT DO NOTHING");
  sql("UPDATE management.an_user SET modified = '2001-01-01' WHERE id = 825");
  // Each row gives name, method, params, caller, code and message. Caller 822 has the role methods
  // only within vDC 5 and is turned away with -403; the others run as the administrator, so rights
  // cannot be the cause of their refusal.
  const Refusal cases[] = {
      {"scoped caller", "user-role-assign", json{{"user_id", 825}, {"role_id", 10100}}, 822, -403, "Access denied"},
      {"built-in user, existing", "user-role-assign", json{{"user_id", 9}, {"role_id", 10100}}, 1, -22320,
       "Build-it users management prohibited"},
      {"no such user", "user-role-assign", json{{"user_id", 99999}, {"role_id", 10100}}, 1, -22330,
       "User id==99999 doesn't exist"},
      {"no such role", "user-role-assign", json{{"user_id", 825}, {"role_id", 99999}}, 1, -22340,
       "Role id==99999 doesn't exist"},
      {"scoped role without a vDC", "user-role-assign", json{{"user_id", 825}, {"role_id", 10101}}, 1, -22310,
       "vdc_id is required for scoped role ID==10101"},
      {"again at the same vDC", "user-role-assign", json{{"user_id", 825}, {"role_id", 10101}, {"vdc_id", 5}}, 1,
       -22321, "User ID==825 has been assigned role ID==10101 at vDC ID==5 already"},
  };
  // An accepted call ends this helper at that case, but its ASSERT does not leave the test, so the
  // state checks below still run.
  expect_refusals(cases);
  // Still "5" and not "5,5": the repeated vDC added no second value.
  EXPECT_EQ(vdcs_of(825, 10101), "5");
  EXPECT_FALSE(holds(825, 10100));
  EXPECT_EQ(scalar("SELECT modified::date::text FROM management.an_user WHERE id = 825"), "2001-01-01")
      << "a refused call is rolled back, the user's time included";
}

// The caller 821 holds 91101 everywhere and 91102 in vDC 5 only, and lacks 91103.
TEST_F(RoleAssignment, NoRoleGivesMoreThanTheCallerHolds) {
  // Assigning to oneself has its own code, -22322, even for role 10100, whose privilege 91101 the
  // caller holds. The other rows name the lowest privilege not covered. For role 1 that id depends
  // on the seeded data, so it is queried, leaving out what 821 holds unscoped; 91102 is not left
  // out, because he holds it in vDC 5 only.
  const Refusal cases[] = {
      {"himself, a role he could give others", "user-role-assign", json{{"user_id", 821}, {"role_id", 10100}}, 821,
       -22322, "Own roles management prohibited"},
      {"the administrator himself too", "user-role-assign", json{{"user_id", 821}, {"role_id", 1}}, 821, -22322,
       "Own roles management prohibited"},
      {"a privilege he lacks", "user-role-assign", json{{"user_id", 824}, {"role_id", 10102}}, 821, -22350,
       "Role ID==10102 grants privilege ID==91103 beyond the caller's own rights"},
      {"a vDC he does not hold it in", "user-role-assign",
       json{{"user_id", 824}, {"role_id", 10101}, {"attrs", {{"vdc_id", 7}}}}, 821, -22350,
       "Role ID==10101 grants privilege ID==91102 beyond the caller's own rights"},
      {"the fixed administrator role", "user-role-assign", json{{"user_id", 824}, {"role_id", 1}}, 821, -22350,
       "Role ID==1 grants privilege ID==" + scalar("SELECT min(privilege_id) FROM management.role_privilege rp "
                                                    "WHERE role_id = 1 AND privilege_id NOT IN (7101, 7111, 7112, "
                                                    "7113, 7114, 91101)") +
           " beyond the caller's own rights"},
  };
  // A privilege the caller holds does not carry one he lacks along with it.
  sql("INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (10102, 91101)");
  // Role 10102 now carries 91101 and 91103. The caller covers the first, so the message must still
  // name 91103.
  expect_refusals(cases);
  EXPECT_FALSE(holds(824, 10102));
  EXPECT_FALSE(holds(824, 10101));
  EXPECT_FALSE(holds(824, 1));
  EXPECT_FALSE(holds(821, 10100));

  // Within his rights: an unscoped privilege he holds unscoped, a vDC-scoped one in his vDC
  // (beside a vDC someone entitled gave before), and a role whose unscoped privilege rides along
  // with a vDC scope.
  EXPECT_EQ(assign(1, 824, 10101, 7), json::object());
  // Role 10100 gives only 91101, which 821 holds unscoped through role 970.
  EXPECT_EQ(assign(821, 824, 10100), json::object());
  // After this call user 824 has 91102 in vDCs 5 and 7. Caller 821 covers only 5, but 7 was there
  // before the call and does not count as something he gives.
  EXPECT_EQ(assign(821, 824, 10101, 5), json::object());
  // Role 10103 carries 91101 and 91102. The first is covered unscoped, the second by the caller's
  // vDC 5, so the scoped assignment at 5 goes through.
  EXPECT_EQ(assign(821, 824, 10103, 5), json::object());
  EXPECT_EQ(vdcs_of(824, 10101), "5,7");
  EXPECT_EQ(vdcs_of(824, 10103), "5");
  // The user holding a privilege through another role does not let the caller hand it on.
  const Refusal again[] = {
      {"a held privilege through a new role", "user-role-assign", json{{"user_id", 824}, {"role_id", 10102}}, 821,
       -22350, "Role ID==10102 grants privilege ID==91103 beyond the caller's own rights"},
  };
  // A second role with 91103 lets the administrator give user 824 that privilege by another way
  // before 10102 is tried again.
  sql("INSERT INTO management.a_role (id, name) VALUES (10104, 'other too')");
  sql("INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (10104, 91103)");
  EXPECT_EQ(assign(1, 824, 10104), json::object());
  // User 824 already has 91103 through 10104, yet the refusal is the same, since gains are
  // compared role by role. Otherwise, losing 10104 later would leave him a privilege that 821 had
  // no right to give.
  expect_refusals(again);
}

TEST_F(RoleAssignment, DeassignTakesAVdcThenTheRole) {
  // Three starting points for one user: 10101 at two vDCs, 10100 without scope, and 10102, which
  // is unscoped by role_scopes but is given a stray scope value at vDC 3.
  sql("INSERT INTO management.user_role (user_id, role_id) VALUES (826, 10101), (826, 10100), (826, 10102)");
  sql("INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (826, 10101, 1, 5), "
      "(826, 10101, 1, 7), (826, 10102, 1, 3)");
  const auto deassign = [](json p) { return data(call("user-role-deassign", 1, std::move(p))); };
  // One of two vDCs is removed, so 7 remains and the assignment row must stay with it.
  EXPECT_EQ(deassign(json{{"user_id", 826}, {"role_id", 10101}, {"attrs", {{"vdc_id", 5}}}}), json::object());
  EXPECT_TRUE(holds(826, 10101));
  EXPECT_EQ(vdcs_of(826, 10101), "7");
  // Removing the last vDC takes the assignment row too; a scoped role does not linger without a
  // value.
  EXPECT_EQ(deassign(json{{"user_id", 826}, {"role_id", 10101}, {"vdc_id", 7}}), json::object());
  EXPECT_FALSE(holds(826, 10101));
  // As on assignment, the vDC given with an unscoped role is ignored and the role itself is
  // removed.
  EXPECT_EQ(deassign(json{{"user_id", 826}, {"role_id", 10100}, {"vdc_id", 7}}), json::object());
  EXPECT_FALSE(holds(826, 10100));
  // An unscoped role whose assignment still has scope values keeps its row.
  EXPECT_EQ(deassign(json{{"user_id", 826}, {"role_id", 10102}}), json::object());
  // The call reports success although the role is still held: the scope value at vDC 3 remains and
  // keeps the assignment row.
  EXPECT_TRUE(holds(826, 10102));

  // User 825 gets role 10103 at vDC 5 only, so vDC 7 in the cases below is a real vDC that he does
  // not hold.
  sql("INSERT INTO management.user_role (user_id, role_id) VALUES (825, 10103)");
  sql("INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (825, 10103, 1, 5)");
  sql("UPDATE management.an_user SET modified = '2001-01-01' WHERE id = 825");
  // An unknown role id gives the same -22420 as a role the user does not hold, whereas assignment
  // has a separate code for it. The scoped role without a vDC is refused instead of being removed
  // from every vDC.
  const Refusal cases[] = {
      {"scoped caller", "user-role-deassign", json{{"user_id", 825}, {"role_id", 10103}, {"vdc_id", 5}}, 822, -403,
       "Access denied"},
      {"built-in user", "user-role-deassign", json{{"user_id", 0}, {"role_id", 1}}, 1, -22421,
       "Build-it users management prohibited"},
      {"no such user", "user-role-deassign", json{{"user_id", 99999}, {"role_id", 1}}, 1, -22430,
       "User id==99999 doesn't exist"},
      {"scoped role without a vDC", "user-role-deassign", json{{"user_id", 825}, {"role_id", 10103}}, 1, -22410,
       "vdc_id is required for scoped role ID==10103"},
      {"a vDC not held", "user-role-deassign", json{{"user_id", 825}, {"role_id", 10103}, {"vdc_id", 7}}, 1, -22420,
       "Specified user has no specified role assignment"},
      {"an unscoped role not held", "user-role-deassign", json{{"user_id", 825}, {"role_id", 10100}}, 1, -22420,
       "Specified user has no specified role assignment"},
      {"no such role", "user-role-deassign", json{{"user_id", 825}, {"role_id", 99999}}, 1, -22420,
       "Specified user has no specified role assignment"},
      {"params missing", "user-role-deassign", std::nullopt, 1, -32602, "params required"},
  };
  // The value and the 2001 date checked after this show that refused removals neither drop the
  // held vDC nor touch the user.
  expect_refusals(cases);
  EXPECT_EQ(vdcs_of(825, 10103), "5");
  EXPECT_EQ(scalar("SELECT modified::date::text FROM management.an_user WHERE id = 825"), "2001-01-01");
}

}  // namespace
}  // namespace methods_user_roles_test
