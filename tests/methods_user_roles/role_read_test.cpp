// role-scopes, user-role, user-roles-v2, user-roles, user-roles-map, role-privilege-list and
// privilege-categories through the router.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "methods_user_roles/role_fixture.hpp"

namespace methods_user_roles_test {
namespace {

// User 830 holds role 973 (self service, unscoped), 10100 unscoped and 10101 in vDCs 5 and 3;
// user 831 is inactive with a role; user 832 holds 10101 without any vDC value. The user-roles
// methods are opened by 7102 and 7106 as well as self service.
class RoleReads : public RoleDb {
 protected:
  static void SetUpTestSuite() {
    // The base suite must run first, since the rows below refer to its roles 10100 and 10101 and
    // its vDCs 3 and 5.
    RoleDb::SetUpTestSuite();
    // Without a database the base setup returns early too, and there is nothing to insert into.
    if (!db_) return;
    // Several values are chosen for later checks: the .9 second in created shows how fractions are
    // handled, the NULL fullname must come back as null, and vDC 5 is inserted before 3 so that
    // sorted output can be told from insertion order.
    sql(R"(
      INSERT INTO management.a_role (id, name) VALUES (973, 'self service');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (973, 7100);
      INSERT INTO management.method_privilege (method_id, privilege_id)
        SELECT id, p FROM management.method, unnest(ARRAY[7102, 7106]) AS p WHERE name = 'user-roles-v2'
        ON CONFLICT DO NOTHING;
      INSERT INTO management.an_user (id, name, fullname, active, created)
        VALUES (830, 'reader', NULL, true, '2024-01-01 00:00:00.9+00'), (831, 'gone', 'Gone', false, now()),
               (832, 'unplaced', 'Unplaced', true, now());
      INSERT INTO management.user_role (user_id, role_id) VALUES (830, 973), (830, 10100), (830, 10101),
        (831, 10100), (832, 973), (832, 10101);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (830, 10101, 1, 5), (830, 10101, 1, 3);
    )");
  }
};

TEST_F(RoleReads, RoleScopesListsTheRolesOwnAttributes) {
  // The dumped text is compared, which fixes the exact shape: an object keyed by attribute id as
  // text, with the id repeated inside as a number.
  EXPECT_EQ(data(call("role-scopes", 1, json{{"id", 10101}})).dump(),
            R"({"1":{"id":1,"name":"vdc","self_referencing":false}})");
  // The id may also be given by position in an array. Role 10100 has no scope attributes, so the
  // answer is an empty object and not an error.
  EXPECT_EQ(data(call("role-scopes", 822, json::array({10100}))), json::object()) << "a scoped caller reads in full";
  // A self-referencing attribute of a role is not reported.
  sql("INSERT INTO management.a_role (id, name) VALUES (10130, 'odd')");
  // Attribute 2 is the self-referencing one; being the role's only attribute, it leaves the answer
  // empty.
  sql("INSERT INTO management.role_scopes (role_id, attr_id) VALUES (10130, 2)");
  EXPECT_EQ(data(call("role-scopes", 1, json{{"id", 10130}})), json::object());
  // Zero and negative ids pass decoding and fail only at the lookup with -22540, while a missing
  // id is a params error.
  const Refusal cases[] = {
      {"id 0 decodes and is no role", "role-scopes", json{{"id", 0}}, 1, -22540, "Role not found: 0"},
      {"negative id", "role-scopes", json{{"id", -5}}, 1, -22540, "Role not found: -5"},
      {"no id", "role-scopes", json::object(), 1, -32602, "missing field `id`"},
  };
  expect_refusals(cases);
}

TEST_F(RoleReads, UserRoleListsTheCallersAssignmentsPerVdc) {
  // The params name user 1, but this method ignores that and answers for caller 830.
  const json d = data(call("user-role", 830, json{{"user_id", 1}}));
  EXPECT_EQ(d.at("UID"), 830) << "always the caller";
  // Role 10101 appears once per vDC, 3 before 5, and an unscoped role appears once with vDC 0 and
  // an empty name.
  EXPECT_EQ(d.at("authmap").dump(),
            R"([{"GI_account":false,"role_id":973,"role_name":"self service","vdc_id":0,"vdc_name":""},)"
            R"({"GI_account":false,"role_id":10100,"role_name":"free","vdc_id":0,"vdc_name":""},)"
            R"({"GI_account":false,"role_id":10101,"role_name":"tenant","vdc_id":3,"vdc_name":"three"},)"
            R"({"GI_account":false,"role_id":10101,"role_name":"tenant","vdc_id":5,"vdc_name":"five"}])");
  // User 832 holds two roles, but 10101 has no vDC value to make an entry from, so only 973 is
  // counted.
  EXPECT_EQ(data(call("user-role", 832)).at("authmap").size(), 1u) << "a vDC role without a vDC is left out";
  const Refusal cases[] = {
      {"one element", "user-role", json::array({1}), 830, -32602, "invalid length 1, expected fewer elements in array"},
      {"a string", "user-role", json("x"), 830, -32602, R"(invalid type: string "x", expected struct Params)"},
  };
  expect_refusals(cases);
}

TEST_F(RoleReads, UserRolesV2ListsScopesAndValuesForWhoMaySeeThem) {
  // Role keys stand in text order, so "10101" precedes "973", while the ids inside a scope are
  // sorted as numbers.
  const std::string own =
      R"({"10100":{"scopes":{}},"10101":{"scopes":{"1":{"ids":[3,5],"is_global":false}}},"973":{"scopes":{}}})";
  // Absent params, an array and an object without user_id all mean the caller himself. The 7 in
  // the array is not taken as a user id.
  for (const std::optional<json>& p : {std::optional<json>(), std::optional<json>(json::array({7})),
                                       std::optional<json>(json{{"other", 1}})}) {
    EXPECT_EQ(data(call("user-roles-v2", 830, p)).dump(), own) << "the caller's own, with no privilege needed";
  }
  EXPECT_EQ(data(call("user-roles-v2", 1, json{{"user_id", "830"}})).dump(), own);
  // The same missing vDC that drops role 10101 from user-role is shown here as an empty id list
  // with is_global true.
  EXPECT_EQ(data(call("user-roles-v2", 1, json{{"user_id", 832}})).dump(),
            R"({"10101":{"scopes":{"1":{"ids":[],"is_global":true}}},"973":{"scopes":{}}})");
  // Naming a user id, even one's own, brings in the privilege check that the calls without one do
  // not meet. Null has its own code, -22204. A whole float such as 5.0 is refused like 4.5, and
  // 2147483648 is one above the largest 32-bit signed value.
  const Refusal cases[] = {
      {"own id without 7102 or 7106", "user-roles-v2", json{{"user_id", 830}}, 830, -403, "Access denied"},
      {"another user without 7106", "user-roles-v2", json{{"user_id", 1}}, 830, -403, "Access denied"},
      {"null", "user-roles-v2", json{{"user_id", nullptr}}, 1, -22204, "Empty param user_id"},
      {"letters inside", "user-roles-v2", json{{"user_id", "4x2"}}, 1, -22205, "Bad id param value"},
      {"a fraction", "user-roles-v2", json{{"user_id", 4.5}}, 1, -22205, "Bad id param value"},
      {"a whole float", "user-roles-v2", json{{"user_id", 5.0}}, 1, -22205, "Bad id param value"},
      {"out of range", "user-roles-v2", json{{"user_id", "2147483648"}}, 1, -22205, "Bad id param value"},
      {"a lone sign", "user-roles-v2", json{{"user_id", "-"}}, 1, -22205, "Bad id param value"},
  };
  expect_refusals(cases);
}

TEST_F(RoleReads, UserRolesKeysRolesByVdc) {
  // Without q each vDC holds a single role: under "0" user 830 has both 973 and 10100, and only
  // 10100 is shown.
  EXPECT_EQ(data(call("user-roles", 830)).dump(), R"({"0":10100,"3":10101,"5":10101})");
  // A q of false, or null in the next call, switches each vDC to the full list of its roles, in
  // ascending order.
  EXPECT_EQ(data(call("user-roles", 830, json{{"q", false}})).dump(), R"({"0":[973,10100],"3":[10101],"5":[10101]})");
  EXPECT_EQ(data(call("user-roles", 1, json{{"user_id", "830"}, {"q", nullptr}})).dump(),
            R"({"0":[973,10100],"3":[10101],"5":[10101]})");
  // An array is not read as a user id: [1] still answers for caller 830, in the single-role form.
  EXPECT_EQ(data(call("user-roles", 830, json::array({1}))).dump(), R"({"0":10100,"3":10101,"5":10101})");
  EXPECT_EQ(data(call("user-roles", 1, json{{"user_id", 826}})), json::object()) << "no roles";
  // As in user-roles-v2, giving one's own id explicitly needs the privilege. A boolean is a bad
  // value with -22205, while null counts as empty with -22204.
  const Refusal cases[] = {
      {"own id without 7102 or 7106", "user-roles", json{{"user_id", 830}}, 830, -403, "Access denied"},
      {"another user without 7106", "user-roles", json{{"user_id", 832}}, 830, -403, "Access denied"},
      {"true", "user-roles", json{{"user_id", true}}, 1, -22205, "Bad id param value"},
      {"null", "user-roles", json{{"user_id", nullptr}}, 1, -22204, "Empty param user_id"},
  };
  expect_refusals(cases);
}

TEST_F(RoleReads, UserRolesMapListsActiveUsersWithRoles) {
  // An unknown field in the params is accepted and has no effect.
  const json d = data(call("user-roles-map", 1, json{{"anything", 1}}));
  EXPECT_FALSE(d.contains("831")) << "inactive";
  EXPECT_FALSE(d.contains("826")) << "no role";
  EXPECT_TRUE(d.contains("832"));
  // Role 10101 without a vDC is left out here too, so user 832 is listed with 973 alone.
  EXPECT_EQ(d.at("832").at("roles").size(), 1u);
  const json& reader = d.at("830");
  // This is 2024-01-01 00:00:00 UTC in Unix seconds. The row was stored with .9 of a second, which
  // is cut off and not rounded up to 1704067201.
  EXPECT_EQ(reader.at("created"), 1704067200);
  EXPECT_EQ(reader.at("fullname"), nullptr);
  EXPECT_EQ(reader.at("name"), "reader");
  // The entries are compared as sorted text, so the test does not depend on the order in which the
  // method lists a user's roles. As text, 10101 comes before 973.
  std::vector<std::string> roles;
  for (const auto& r : reader.at("roles")) roles.push_back(r.dump());
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{R"({"role_id":10100,"role_name":"free","vdc_id":0,"vdc_name":""})",
                                             R"({"role_id":10101,"role_name":"tenant","vdc_id":3,"vdc_name":"three"})",
                                             R"({"role_id":10101,"role_name":"tenant","vdc_id":5,"vdc_name":"five"})",
                                             R"({"role_id":973,"role_name":"self service","vdc_id":0,"vdc_name":""})"}));
  const std::string text = d.dump();
  EXPECT_LT(text.find(R"("1":)"), text.find(R"("830":)"));
  const Refusal cases[] = {
      {"without the method", "user-roles-map", std::nullopt, 830, -403, "Access denied"},
      {"one element", "user-roles-map", json::array({1}), 1, -32602,
       "invalid length 1, expected fewer elements in array"},
  };
  expect_refusals(cases);
}

TEST_F(RoleReads, RolePrivilegesAndCategories) {
  // Caller 822 holds the role methods only within vDC 5, yet he receives the privileges of every
  // role that has some, as the count below confirms.
  const json rp = data(call("role-privilege-list", 822, json{{"x", 1}}));
  EXPECT_EQ(rp.at("10103"), json::array({91101, 91102}));
  EXPECT_EQ(rp.at("10100"), json::array({91101}));
  EXPECT_FALSE(rp.contains("10130")) << "a role without privileges";
  // The expected size is counted from the table, because the seeded roles appear beside those of
  // the fixture.
  EXPECT_EQ(std::to_string(rp.size()), scalar("SELECT count(DISTINCT role_id) FROM management.role_privilege"));
  const std::string text = rp.dump();
  // Keys follow text order, not numeric: "10100" comes before "2" because the character 1 sorts
  // before 2.
  EXPECT_LT(text.find(R"("10100":)"), text.find(R"("2":)"));

  const json categories = data(call("privilege-categories", 1));
  EXPECT_EQ(categories.at("1"), "Virtual machines");
  EXPECT_EQ(categories.at("7"), "Users and roles");
  // Two names are checked by hand and the total against the table, so a category missing from the
  // reply would be noticed without listing them all.
  EXPECT_EQ(std::to_string(categories.size()), scalar("SELECT count(*) FROM management.category"));
  const std::string names = categories.dump();
  EXPECT_LT(names.find(R"("10":)"), names.find(R"("2":)"));
  // Both methods accept being called without params, or with an unknown field as above, but not an
  // array with an element or a bare number.
  const Refusal cases[] = {
      {"role-privilege-list: one element", "role-privilege-list", json::array({1}), 1, -32602,
       "invalid length 1, expected fewer elements in array"},
      {"privilege-categories: a number", "privilege-categories", json(3), 1, -32602,
       "invalid type: integer `3`, expected struct Params"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace methods_user_roles_test
