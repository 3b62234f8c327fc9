// Callers of the security log's archive, verification and notification methods: 841 holds their
// privileges unscoped, 842 holds them only within vDC 1, 843 holds none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "router/router_fixture.hpp"

namespace methods_security_test {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// The three ids are repeated as literals in the SQL of SetUpTestSuite, so a change here has to be
// made there too.
inline constexpr std::int32_t kGlobal = 841;
inline constexpr std::int32_t kScoped = 842;
inline constexpr std::int32_t kNobody = 843;

class SecurityMethods : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    // Both roles receive the same four privileges, and only the user_role_scope row for 842
    // (attribute 1, value 1) sets the two callers apart. The roles and users are inserted without
    // ON CONFLICT, so their ids must be free when the suite starts.
    sql(R"(
      INSERT INTO management.privilege_scope (privilege_id, attr_id)
        VALUES (9012, 1), (9013, 1), (9014, 1), (9015, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (971, 'security officer'), (972, 'tenant officer');
      INSERT INTO management.role_privilege (role_id, privilege_id)
        SELECT r, p FROM (VALUES (971), (972)) AS roles(r), (VALUES (9012), (9013), (9014), (9015)) AS privs(p);
      INSERT INTO management.an_user (id, name, active)
        VALUES (841, 'officer', true), (842, 'tenant', true), (843, 'nobody', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (841, 971), (842, 972);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (842, 972, 1, 1);
    )");
  }

  // Omitted params are an empty optional, a request without params, which is not the same input as
  // json::object() or json::array().
  static router_test::RouteOutcome call(const char* method, std::optional<json> params = {},
                                        std::int32_t uid = kGlobal) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // On an error reply this records the failure and returns JSON null, so a caller that chains
  // .at() gets an exception from the JSON library.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  // Converting the error to its JSON-RPC reply means the tests compare the code and text a client
  // would receive. An unexpected success yields code 0 and the dumped result, which then shows up
  // in the failed comparison.
  static std::pair<int, std::string> refusal(const router_test::RouteOutcome& out) {
    EXPECT_FALSE(out);
    if (out) return {0, out->result ? out->result->dump() : ""};
    const auto reply = out.error().to_jsonrpc_response(std::nullopt);
    return {reply.code, reply.message.value_or("")};
  }
  static std::pair<int, std::string> refusal(const char* method, std::optional<json> params,
                                             std::int32_t uid = kGlobal) {
    return refusal(call(method, std::move(params), uid));
  }
};

}  // namespace methods_security_test
