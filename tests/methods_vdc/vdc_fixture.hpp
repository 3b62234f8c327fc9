// The tenant suites' stand: the migrated databases, the request stores and the broker pools of
// the management, SAN and storage hosts; a SAN controller of pool kPool (the scriptable controller
// stand) and a storage agent of node kNode played on the broker, whose answers a test scripts;
// their replies handed to the SAN and storage reply areas as the reply consumers would. Calls go through the router with the
// grants a test gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "callbacks/storage/area.hpp"
#include "frame/caller.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "router/router.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/san_controller.hpp"
#include "support/run.hpp"

namespace tenant_test {

using nlohmann::json;
using nivaro_test::Routed;

inline constexpr const char* kPool = "tenantpool_e";  // the SAN controller's pool
inline constexpr std::int32_t kNode = 77;              // the node serving it

using nivaro_test::global_grants;
// Limited to the vDCs given, and (with `own_networks`) to the networks the caller made.
inline ndd::auth::CallerGrants vdc_grants(std::vector<std::int32_t> vdcs, std::optional<std::int32_t> own_networks = {}) {
  ndd::auth::CallerGrants g = nivaro_test::vdc_grants(vdcs);
  if (own_networks) g.scopes.push_back({.attr_id = 2, .value = *own_networks});
  return g;
}

// What the played agents answer: a reply, or nothing (silence).
using Script = std::function<std::optional<nivaro_test::AgentReply>(const nivaro_test::AgentMessage&)>;

class TenantStand : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "tenant_e",
              .handler = &ndd::callbacks::unified_storage::handle_san_reply,
              .vhosts = {"mgmt_vhost", "san_vhost", "storage_vhost"}},
             &prepare);
  }
  void SetUp() override {
    ReplyStand::SetUp();
    script(nullptr);
    if (san_controller != nullptr) {
      san_controller->reset();
      san_seen = san_controller->commands().size();
    }
  }

  static std::string prepare() {
    const std::string prefix = nivaro_test::unique_name("tnt") + "_";
    services().config.amqp_queue_prefix = prefix;
    services().amqp.san = "san_vhost";
    services().amqp.storage = "storage_vhost";
    services().cluster_options.unified_storage = 1;
    for (const char* vhost : {"san_vhost", "storage_vhost"})
      if (auto declared = declare_exchange(vhost, "ctrl"); !declared.empty()) return declared;
    auto san_login = nivaro_test::broker_login("san_vhost");
    auto storage_login = nivaro_test::broker_login("storage_vhost");
    if (!san_login) return san_login.error();
    if (!storage_login) return storage_login.error();
    const auto scripted = [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
      std::lock_guard lock(state().mutex);
      state().commands.push_back(m.json);
      return state().script ? state().script(m) : std::optional<nivaro_test::AgentReply>();
    };
    const auto all = [](const nivaro_test::AgentMessage&) { return true; };
    auto controller = nivaro_test::SanController::start({.pool = kPool});
    if (!controller) return controller.error();
    san_controller = &keep(std::move(*controller));
    auto agent = nivaro_test::AgentSim::start({.login = *storage_login,
                                               .queue = nivaro_test::unique_name("tnt_stor"),
                                               .declare = true,
                                               .bindings = {{"ctrl", fmt::format("storage-queue-{}", kNode)}}});
    if (!agent) return agent.error();
    keep(std::move(*agent)).respond(all, scripted);
    // The dispatcher's reply queues of both hosts: each reply goes to its area as its consumer hands it.
    auto san_replies = nivaro_test::SanReplyPump::start(
        prefix + "reply_queue", [](const std::string& rpc_id, const std::string& body) { (void)deliver_body(rpc_id, body); });
    if (!san_replies) return san_replies.error();
    keep(std::move(*san_replies));
    auto storage_replies =
        nivaro_test::AgentSim::start({.login = *storage_login, .queue = prefix + "reply_queue", .declare = true});
    if (!storage_replies) return storage_replies.error();
    keep(std::move(*storage_replies)).respond(all, [](const nivaro_test::AgentMessage& m) {
      (void)deliver_body(m.properties.correlation_id.value_or("unknown"), m.body,
                         {.area = &ndd::callbacks::storage::kArea});
      return std::optional<nivaro_test::AgentReply>();
    });
    return std::string();
  }

  // The SAN controller of kPool; the commands it had before the test began.
  static inline nivaro_test::SanController* san_controller = nullptr;
  static inline std::size_t san_seen = 0;

  // The storage agent's answers and the commands it got since the test began.
  struct State {
    std::mutex mutex;
    Script script;
    std::vector<json> commands;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void script(Script s) {
    std::lock_guard lock(state().mutex);
    state().script = std::move(s);
    state().commands.clear();
  }
  // Every command of this test: the SAN controller's, then the storage agent's (the teardown sends
  // the dataset's removal last).
  static std::vector<json> commands() {
    std::vector<json> out;
    if (san_controller != nullptr) {
      const auto all = san_controller->commands();
      for (std::size_t i = san_seen; i < all.size(); ++i) out.push_back(all[i].json);
    }
    std::lock_guard lock(state().mutex);
    out.insert(out.end(), state().commands.begin(), state().commands.end());
    return out;
  }

  // A request of `method`, kept for the suite (the router borrows it).
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, std::optional<json> params) {
    return nivaro_test::kept_request(method, std::move(params));
  }
  static Routed call(const std::string& method, std::optional<json> params,
                     const ndd::auth::CallerGrants& grants = global_grants(), std::int32_t uid = 1,
                     std::chrono::seconds bound = std::chrono::seconds(20)) {
    return nivaro_test::route_as(request(method, std::move(params)), grants,
                                 {services(), stores(), client().queue(), uid, bound});
  }
  // The reply's data of a call that must succeed.
  static json data(const Routed& out) {
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return nullptr;
    return out->result->at("data");
  }

  struct Refusal {
    const char* name;
    const char* method;
    std::optional<json> params;
    ndd::auth::CallerGrants grants;
    int code;
    std::string message;
  };
  static void expect_refusals(std::span<const Refusal> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto& r = request(c.method, c.params);
      auto out = call(c.method, c.params, c.grants);
      ASSERT_FALSE(out) << out->result->dump();
      const auto reply = out.error().to_jsonrpc_response(r.id);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.message, c.message);
    }
  }
  static std::int64_t count(const std::string& from_where) {
    return std::stoll(scalar("SELECT count(*) FROM " + from_where));
  }
};

}  // namespace tenant_test
