// The role suites' calls through the router on a fresh migrated database, and their common
// catalogue: test privileges 91101 (never scoped), 91102 (vDC-scopable) and 91103 (never
// scoped), and the roles and users below.
//
// Roles: 970 role managers (the role methods and 91101, unscoped); 971 tenant role managers (the
// role methods, limited to vDCs); 972 tenant worker (91102, limited to vDCs); 10100 free {91101};
// 10101 tenant {91102, vDC-scoped}; 10102 other {91103}; 10103 tenant-free {91101, 91102,
// vDC-scoped}.
// Users: 1 the seeded administrator (holding the test privileges too); 821 role manager unscoped, holding 91101 everywhere and
// 91102 in vDC 5 only; 822 role manager within vDC 5 only; 823 to 825 plain users; 826 no role.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "router/router_fixture.hpp"

namespace methods_user_roles_test {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

class RoleDb : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (3, 'three'), (5, 'five'), (7, 'seven') ON CONFLICT DO NOTHING;
      INSERT INTO management.privilege (id, name) VALUES (91101, 'p.free'), (91102, 'p.vdc'), (91103, 'p.other');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (91102, 1);
      -- The role methods as a vDC may limit them, so that a caller can hold them scoped.
      INSERT INTO management.privilege_scope (privilege_id, attr_id)
        SELECT p, 1 FROM unnest(ARRAY[7101, 7111, 7112, 7113, 7114]) AS p ON CONFLICT DO NOTHING;
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (1, 91101), (1, 91102), (1, 91103);
      INSERT INTO management.a_role (id, name) VALUES (970, 'role managers'), (971, 'tenant role managers'),
        (972, 'tenant worker'), (10100, 'free'), (10101, 'tenant'), (10102, 'other'), (10103, 'tenant-free');
      INSERT INTO management.role_privilege (role_id, privilege_id)
        SELECT r, p FROM unnest(ARRAY[970, 971]) AS r, unnest(ARRAY[7101, 7111, 7112, 7113, 7114]) AS p;
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (970, 91101), (972, 91102),
        (10100, 91101), (10101, 91102), (10102, 91103), (10103, 91101), (10103, 91102);
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (971, 1), (972, 1), (10101, 1), (10103, 1);
      INSERT INTO management.an_user (id, name, active) VALUES (821, 'manager', true), (822, 'tenant manager', true),
        (823, 'u823', true), (824, 'u824', true), (825, 'u825', true), (826, 'nobody', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (821, 970), (821, 972), (822, 971);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (821, 972, 1, 5), (822, 971, 1, 5);
    )");
  }

  static router_test::RouteOutcome call(const char* method, std::int32_t uid, std::optional<json> params = {}) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // The reply's data of a call that must succeed.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    return out->result->at("data");
  }

  struct Refusal {
    const char* name;
    const char* method;
    std::optional<json> params;
    std::int32_t uid;
    int code;
    std::string message;
  };
  static void expect_refusals(std::span<const Refusal> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto request = JsonRpcRequest::create(c.method, c.params);
      auto out = route(request, caller(c.uid));
      ASSERT_FALSE(out) << out->result->dump();
      const auto reply = out.error().to_jsonrpc_response(request.id);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.message, c.message);
    }
  }

  static std::int64_t count(const std::string& from_where) {
    return std::stoll(scalar("SELECT count(*) FROM " + from_where));
  }
};

}  // namespace methods_user_roles_test
