// role-create, role-set and role-delete through the router: the main paths, every refusal, and
// that a caller cannot put into a role a privilege he does not hold without scope.
#include <string>

#include <gtest/gtest.h>

#include "methods/user/role_create.hpp"
#include "methods_user_roles/role_fixture.hpp"

namespace methods_user_roles_test {
namespace {

// Runs the role methods through call() against rows seeded once for the whole suite, then checks
// both the reply and the tables behind it. The tests share those rows, so a role used for refusals
// must keep its seeded state: 10110 is only ever the target of refused changes, 10111 just
// occupies a name, and 10112 is used up by the delete test. A test that needs a successful change
// makes its own role, as 10120 below. Refusals go in tables handed to expect_refusals, followed by
// queries showing that nothing was written.
class RoleWrites : public RoleDb {
 protected:
  // This static function hides the base's one of the same name and gtest calls only this one, so
  // the base setup has to be called explicitly, and first, because the seed needs its connection.
  static void SetUpTestSuite() {
    RoleDb::SetUpTestSuite();
    // With no database handle there is nothing to seed, so the inserts are left out.
    if (!db_) return;
    // Role 10110 starts with privilege 91101, no scopes and a null modified_ts, which later checks
    // compare against. Role 10112 gets rows in each table the delete test counts; user 823 holds
    // it with a scope value and user 824 without one, so both kinds of holder are covered.
    sql(R"(
      INSERT INTO management.a_role (id, name) VALUES (10110, 'editable'), (10111, 'taken'), (10112, 'doomed');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (10110, 91101), (10112, 91101);
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (10112, 1);
      INSERT INTO management.user_role (user_id, role_id) VALUES (823, 10112), (824, 10112);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (823, 10112, 1, 5);
    )");
  }
  // The alias t(x) names the query's column, so the query should select a single id column.
  // Sorting is done on x before the cast to text, so ids order as numbers. Duplicates stay
  // visible, and coalesce turns the NULL that string_agg gives for no rows into an empty string.
  static std::string ids_of(const std::string& query) { return scalar("SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') FROM (" + query + ") t(x)"); }
};

TEST_F(RoleWrites, CreateStoresTheRoleWithItsPrivilegesAndScopes) {
  // Privileges go in unsorted and with a repeat, and the scope twice: 91102, 91101, 91101 must
  // come back as 91101, 91102, and 1, 1 as a single 1.
  const json created = data(call("role-create", 1, json{{"name", "auditors"}, {"privileges", {91102, 91101, 91101}},
                                                        {"scope_ids", {1, 1}}}));
  ASSERT_TRUE(created.is_object());
  ASSERT_EQ(created.size(), 1u);
  const int id = created.at("id").get<int>();
  // Role 9999 is refused as fixed by role-set and role-delete below, so a created role has to get
  // an id above it.
  EXPECT_GE(id, 10000);
  const json role = data(call("role-get", 1, json{{"id", id}}));
  EXPECT_EQ(role.at("name"), "auditors");
  EXPECT_EQ(role.at("creator"), 1);
  EXPECT_EQ(role.at("modified_ts"), nullptr);
  EXPECT_EQ(role.at("privileges"), json::array({91101, 91102}));
  EXPECT_EQ(role.at("scope_ids"), json::array({1}));

  // By position, with null scopes; 64 characters outside ASCII are 64 characters.
  std::string long_name;
  // Each pass appends one character that takes two bytes in UTF-8, giving 64 characters in 128
  // bytes. A limit counted in bytes would refuse this name.
  for (int i = 0; i < 64; ++i) long_name += "\xc3\xa9";
  // The positional form needs the third element even when there are no scopes: null is accepted
  // there, while an array of two is refused in the next test.
  const json second = data(call("role-create", 821, json::array({long_name, json::array({91101}), nullptr})));
  EXPECT_EQ(count("management.role_scopes WHERE role_id = " + std::to_string(second.at("id").get<int>())), 0);
  EXPECT_EQ(scalar("SELECT creator FROM management.a_role WHERE id = " + std::to_string(second.at("id").get<int>())),
            "821");
}

TEST_F(RoleWrites, CreateRefusals) {
  // One character over the limit of 64.
  const std::string name65(65, 'x');
  // Several rows are wrong in more than one way, so the expected code fixes the order of the
  // checks. The name 'taken' with privilege 7113 must give -22502, not -22506. Within a list the
  // request's order decides: 999999 is reported before 999998, and scopes 5, 2 fail on the unknown
  // 5 before the self-referencing 2.
  const Refusal cases[] = {
      {"scoped caller, before anything else", "role-create", json{{"name", "x"}, {"privileges", json::array()}}, 822,
       -22500, "Access denied: only Cluster Master can create roles"},
      {"no method at all", "role-create", json{{"name", "x"}, {"privileges", {91101}}}, 826, -403, "Access denied"},
      {"empty privileges before bad scopes", "role-create",
       json{{"name", "x"}, {"privileges", json::array()}, {"scope_ids", {9}}}, 1, -22501,
       "Privileges list must not be empty"},
      {"role management privilege before a taken name", "role-create",
       json{{"name", "taken"}, {"privileges", {5, 7113}}}, 1, -22502,
       "Role management privileges cannot be assigned to custom roles"},
      {"taken name", "role-create", json{{"name", "taken"}, {"privileges", {91101}}}, 1, -22506,
       "Role with name 'taken' already exists"},
      {"first missing privilege named", "role-create", json{{"name", "x"}, {"privileges", {91101, 999999, 999998}}}, 1,
       -22503, "Privilege ID not found: 999999"},
      {"self-referencing scope", "role-create", json{{"name", "x"}, {"privileges", {91101}}, {"scope_ids", {1, 2}}}, 1,
       -22505, "Self-referencing scope cannot be assigned to custom role: 2"},
      {"unknown scope", "role-create", json{{"name", "x"}, {"privileges", {91101}}, {"scope_ids", {3}}}, 1, -22504,
       "Scope ID not found: 3"},
      {"the earlier bad scope decides", "role-create", json{{"name", "x"}, {"privileges", {91101}}, {"scope_ids", {5, 2}}},
       1, -22504, "Scope ID not found: 5"},
      {"65 characters", "role-create", json{{"name", name65}, {"privileges", {91101}}}, 1, -32602,
       R"(name: Validation error: length [{"max": Number(64), "min": Number(1), "value": String(")" + name65 + R"(")}])"},
      {"no privileges key", "role-create", json{{"name", "x"}}, 1, -32602, "missing field `privileges`"},
      {"absent params", "role-create", std::nullopt, 1, -32602, "missing field `name`"},
      {"two positions", "role-create", json::array({"x", json::array({91101})}), 1, -32602,
       "invalid length 2, expected struct Params with 3 elements"},
      {"four positions", "role-create", json::array({"x", json::array({91101}), nullptr, 1}), 1, -32602,
       "invalid length 4, expected fewer elements in array"},
  };
  expect_refusals(cases);
  // Most rows above use the name 'x', so a role row stored before a later check failed would show
  // up here.
  EXPECT_EQ(count("management.a_role WHERE name = 'x'"), 0);
}

// A role's privileges reach whoever holds the role: only what the caller holds without scope
// goes into one.
TEST_F(RoleWrites, NoPrivilegeBeyondTheCallersOwnGoesIntoARole) {
  // Caller 821 holds 91101 without scope, 91102 only within vDC 5, and 91103 not at all. The same
  // refusal has its own code in each method, -22507 for create and -22518 for set. In the last row
  // the held 91101 does not rescue the list: one privilege not held refuses the whole call.
  const Refusal cases[] = {
      {"create: held only within vDC 5", "role-create", json{{"name", "esc1"}, {"privileges", {91101, 91102}}}, 821,
       -22507, "Privilege ID not held by the caller: 91102"},
      {"create: not held at all", "role-create", json{{"name", "esc2"}, {"privileges", {91103}}}, 821, -22507,
       "Privilege ID not held by the caller: 91103"},
      {"set: held only within vDC 5", "role-set", json{{"id", 10110}, {"add_privileges", {91102}}}, 821, -22518,
       "Privilege ID not held by the caller: 91102"},
      {"set: not held at all, beside a held one", "role-set", json{{"id", 10110}, {"add_privileges", {91101, 91103}}},
       821, -22518, "Privilege ID not held by the caller: 91103"},
  };
  expect_refusals(cases);
  EXPECT_EQ(count("management.a_role WHERE name LIKE 'esc%'"), 0);
  EXPECT_EQ(ids_of("SELECT privilege_id FROM management.role_privilege WHERE role_id = 10110"), "91101");
  // Even the modification time must stay unset after a refused change. PostgreSQL writes a boolean
  // as "t" in text form.
  EXPECT_EQ(scalar("SELECT modified_ts IS NULL FROM management.a_role WHERE id = 10110"), "t");
  // What the caller holds unscoped he may hand on; the administrator holds everything.
  EXPECT_TRUE(data(call("role-create", 821, json{{"name", "held"}, {"privileges", {91101}}})).contains("id"));
  // This is the same privilege 821 was refused above, so the outcome depends on the caller and not
  // on the privilege.
  EXPECT_TRUE(data(call("role-create", 1, json{{"name", "by admin"}, {"privileges", {91103}}})).contains("id"));
}

TEST_F(RoleWrites, SetChangesNamePrivilegesAndScopesTogether) {
  // A separate role is changed here because other tests expect 10110 to be as seeded.
  sql("INSERT INTO management.a_role (id, name) VALUES (10120, 'before')");
  sql("INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (10120, 91101), (10120, 91103)");
  // Privilege 91101 is both removed and added, which fixes the order: from 91101, 91103 the
  // removal leaves nothing, then the additions give 91101, 91102. Adding first would end with
  // 91102 alone.
  EXPECT_EQ(data(call("role-set", 1, json{{"id", 10120}, {"name", "after"}, {"remove_privileges", {91103, 91101}},
                                         {"add_privileges", {91102, 91101, 91102}}, {"scope_ids", {1, 1}}})),
            json::object());
  EXPECT_EQ(scalar("SELECT name FROM management.a_role WHERE id = 10120"), "after");
  EXPECT_EQ(ids_of("SELECT privilege_id FROM management.role_privilege WHERE role_id = 10120"), "91101,91102");
  EXPECT_EQ(ids_of("SELECT attr_id FROM management.role_scopes WHERE role_id = 10120"), "1");
  // A window of an hour avoids comparing exact times, and a modified_ts left null would not yield
  // "t" either.
  EXPECT_EQ(scalar("SELECT modified_ts > now() - interval '1 hour' FROM management.a_role WHERE id = 10120"), "t");

  // Its own name is no conflict; an empty list clears the scopes; only an id touches the time alone.
  sql("UPDATE management.a_role SET modified_ts = NULL WHERE id = 10120");
  // An empty scope_ids differs from a null or absent one: it replaces the stored scopes with none.
  EXPECT_EQ(data(call("role-set", 821, json{{"id", 10120}, {"name", "after"}, {"scope_ids", json::array()}})),
            json::object());
  EXPECT_EQ(count("management.role_scopes WHERE role_id = 10120"), 0);
  // Cleared again so that a time found afterwards can only come from the next call.
  sql("UPDATE management.a_role SET modified_ts = NULL WHERE id = 10120");
  // All five positions must be present, and null in the last four means no change, so the
  // privileges set earlier are still there below.
  EXPECT_EQ(data(call("role-set", 821, json::array({10120, nullptr, nullptr, nullptr, nullptr}))), json::object());
  EXPECT_EQ(scalar("SELECT modified_ts IS NOT NULL FROM management.a_role WHERE id = 10120"), "t");
  EXPECT_EQ(ids_of("SELECT privilege_id FROM management.role_privilege WHERE role_id = 10120"), "91101,91102");
}

TEST_F(RoleWrites, SetRefusals) {
  // Again the code shows which check comes first: caller 822 gets -22510 for role 1 before its
  // being fixed matters. The list 424242, 7112 gives -22513, so the whole list is checked for role
  // management privileges before an unknown id is reported. Scopes are instead judged one by one
  // in request order, so 3, 2 stops at the unknown 3.
  const Refusal cases[] = {
      {"scoped caller, even for a fixed role", "role-set", json{{"id", 1}}, 822, -22510,
       "Access denied: only Cluster Master can edit roles"},
      {"fixed role", "role-set", json{{"id", 9999}}, 1, -22511, "Cannot modify a fixed role"},
      {"no such role", "role-set", json{{"id", 19999}}, 1, -22512, "Role not found: 19999"},
      {"another role's name", "role-set", json{{"id", 10110}, {"name", "taken"}}, 1, -22516,
       "Role with name 'taken' already exists"},
      {"role management privilege, even with an unknown one first", "role-set",
       json{{"id", 10110}, {"add_privileges", {424242, 7112}}}, 1, -22513,
       "Role management privileges cannot be assigned to custom roles"},
      {"unknown privilege", "role-set", json{{"id", 10110}, {"add_privileges", {424242}}}, 1, -22514,
       "Privilege ID not found: 424242"},
      {"unknown scope first", "role-set", json{{"id", 10110}, {"scope_ids", {3, 2}}}, 1, -22515,
       "Scope ID not found: 3"},
      {"self-referencing scope", "role-set", json{{"id", 10110}, {"scope_ids", {1, 2}}}, 1, -22517,
       "Self-referencing scope cannot be assigned to custom role: 2"},
      {"id 0", "role-set", json{{"id", 0}}, 1, -32602,
       R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"empty name", "role-set", json{{"id", 10110}, {"name", ""}}, 1, -32602,
       R"(name: Validation error: length [{"max": Number(64), "min": Number(1), "value": String("")}])"},
      {"null params", "role-set", std::nullopt, 1, -32602, "missing field `id`"},
      {"one position", "role-set", json::array({10110}), 1, -32602,
       "invalid length 1, expected struct Params with 5 elements"},
  };
  expect_refusals(cases);
  // The explicit cast to text gives "true", unlike the bare boolean's "t" elsewhere.
  EXPECT_EQ(scalar("SELECT name || ':' || (modified_ts IS NULL)::text FROM management.a_role WHERE id = 10110"),
            "editable:true");
  // One refused list was 1, 2, where 1 alone is acceptable; it must not have been stored before 2
  // was refused.
  EXPECT_EQ(count("management.role_scopes WHERE role_id = 10110"), 0);
}

TEST_F(RoleWrites, DeleteRemovesTheRoleAndEveryReferenceOnce) {
  EXPECT_EQ(data(call("role-delete", 821, json{{"id", 10112}})), json::object());
  // Each entry ends with the column that holds the role's id, id in a_role and role_id elsewhere,
  // so the loop only appends the value.
  for (const char* table : {"management.a_role WHERE id", "management.user_role WHERE role_id",
                            "management.user_role_scope WHERE role_id", "management.role_privilege WHERE role_id",
                            "management.role_scopes WHERE role_id"}) {
    EXPECT_EQ(count(std::string(table) + " = 10112"), 0) << table;
  }
  // The first row relies on the successful deletion above. The rows for 9999 and 5 show the order:
  // the caller is checked first, then whether the role is fixed.
  const Refusal cases[] = {
      {"the second time", "role-delete", json{{"id", 10112}}, 1, -22522, "Role not found: 10112"},
      {"fixed role, existing or not", "role-delete", json{{"id", 9999}}, 1, -22521, "Cannot delete a fixed role"},
      {"scoped caller first", "role-delete", json{{"id", 5}}, 822, -22520,
       "Access denied: only Cluster Master can delete roles"},
      {"id 0", "role-delete", json{{"id", 0}}, 1, -32602,
       R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
  };
  expect_refusals(cases);
  EXPECT_EQ(count("management.a_role WHERE id = 1"), 1);
}

}  // namespace
}  // namespace methods_user_roles_test
