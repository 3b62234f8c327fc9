// The network suites' stand: the migrated databases and request stores of the reply stand, and
// calls through the router with the grants a test gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "callbacks/storage/area.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"

namespace network_test {

using nlohmann::json;
using nivaro_test::Routed;
using nivaro_test::global_grants;

// Limited to the vDCs given, and (with `creator`) to the networks that user made.
inline ndd::auth::CallerGrants scoped(std::vector<std::int32_t> vdcs, std::optional<std::int32_t> creator = {}) {
  ndd::auth::CallerGrants g = nivaro_test::vdc_grants(vdcs);
  // Without a creator, no such scope is added: scoped({9391}) leaves only the vDC limit, while
  // scoped({}, 9396) gives no vDC and relies on this entry alone.
  if (creator) g.scopes.push_back({.attr_id = 2, .value = *creator});
  return g;
}

class NetworkStand : public nivaro_test::ReplyStand {
 protected:
  // A suite that declares its own SetUpTestSuite hides this one and must call it before its first
  // query.
  static void SetUpTestSuite() {
    stand_up({.name = "network_m", .handler = &ndd::callbacks::storage::handle_storage_reply});
  }

  static Routed call(const std::string& method, std::optional<json> params,
                     const ndd::auth::CallerGrants& grants = global_grants(), std::int32_t uid = 1) {
    return nivaro_test::route_as(nivaro_test::kept_request(method, std::move(params)), grants,
                                 {services(), stores(), client().queue(), uid});
  }
  // After a refusal the null returned here cannot equal an expected object, so the caller's
  // comparison fails too, without reading a result that is not there.
  static json data(const Routed& out) {
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return nullptr;
    return out->result->at("data");
  }

  struct Refusal {
    const char* name;
    const char* method;
    // An empty optional sends the request with no params at all, which differs from sending an
    // empty object.
    std::optional<json> params;
    ndd::auth::CallerGrants grants;
    int code;
    std::string message;
  };
  // ASSERT_FALSE needs a function returning void. If a call is accepted it leaves this helper, so
  // later cases are skipped, yet the test body goes on with its own checks. The scoped trace puts
  // the case name on each failure.
  static void expect_refusals(std::span<const Refusal> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto& r = nivaro_test::kept_request(c.method, c.params);
      auto out = nivaro_test::route_as(r, c.grants, {services(), stores(), client().queue(), 1});
      ASSERT_FALSE(out) << out->result->dump();
      const auto reply = out.error().to_jsonrpc_response(r.id);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.message, c.message);
    }
  }
};

}  // namespace network_test
