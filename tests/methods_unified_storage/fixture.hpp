// The unified storage suites' stand: the reply stand of tests/support with the SAN reply area,
// the SAN controller of pool "usan41" played by the test, and the dispatcher's SAN reply queue
// played by a pump that hands every reply to the SAN reply area, as the SAN reply consumer does.
// Handlers run through the router, or directly on a RouteContext of the stand's services.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "router/router.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "support/san_controller.hpp"

namespace us_test {

using nlohmann::json;
using nivaro_test::Routed;

// Names no other suite uses.
inline constexpr const char* kPool = "usan41";        // the controller the test plays
inline constexpr const char* kDeafPool = "usan49";    // a pool whose controller has no queue
inline constexpr const char* kPoolGuid = "4100000000000000041";  // 19 digits
inline constexpr const char* kDeafPoolGuid = "4900000000000000049";
inline constexpr std::int32_t kVdc = 4101;             // storage on kPool
inline constexpr std::int32_t kOtherVdc = 4102;        // storage on kPool too
inline constexpr std::int32_t kDeafVdc = 4109;         // storage on kDeafPool

using nivaro_test::global_grants;
inline ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) { return nivaro_test::vdc_grants({vdc}); }

class UnifiedStorageTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "us_methods",
              .handler = &ndd::callbacks::unified_storage::handle_san_reply,
              .vhosts = {"mgmt_vhost", "san_vhost"},
              .capture_audit = true},
             &prepare);
  }
  void SetUp() override {
    ReplyStand::SetUp();
    ASSERT_NE(controller_, nullptr);
    controller_->reset();
    services().cluster_options.unified_storage = 1;
  }

  static std::string prepare() {
    const std::string prefix = nivaro_test::unique_name("us") + "_";
    services().config.amqp_queue_prefix = prefix;
    services().amqp.san = "san_vhost";
    services().cluster_options.unified_storage = 1;
    auto ctrl = nivaro_test::SanController::start({.pool = kPool});
    if (!ctrl) return ctrl.error();
    controller_ = &keep(std::move(*ctrl));
    auto pump = nivaro_test::SanReplyPump::start(prefix + "reply_queue", [](const std::string& rpc_id,
                                                                            const std::string& body) {
      auto handled = deliver_body(rpc_id, body);
      if (!handled) ADD_FAILURE() << "SAN reply " << rpc_id << ": " << handled.error().to_string();
    });
    if (!pump) return pump.error();
    pump_ = &keep(std::move(*pump));
    exec(fmt::format(R"(
      INSERT INTO storage.pool (guid, name, size, disks, redundancy) VALUES
        ({0}, '{1}', 1000, 2, 0), ({2}, '{3}', 1000, 1, 0), (4100000000000000043, NULL, 1000, 1, 0);
      INSERT INTO storage.dataset (guid, name, pool) VALUES
        (410001, '{1}/t4101', {0}), (410002, '{1}/t4102', {0}), (410009, '{3}/t4109', {2}),
        (410005, '{1}/nopool', NULL), (410006, 'x/noname', 4100000000000000043);
      INSERT INTO management.vdc (id, name) VALUES ({4}, 'us-one'), ({5}, 'us-two'), ({6}, 'us-deaf'),
        (4103, 'us-none'), (4104, 'us-pending'), (4105, 'us-lost'), (4106, 'us-nopool'), (4107, 'us-noname');
      INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES
        ({4}, 410001, 't4101'), ({5}, 410002, 't4102'), ({6}, 410009, 't4109'), (4104, NULL, 't4104'),
        (4105, 410099, 't4105'), (4106, 410005, 't4106'), (4107, 410006, 't4107');
    )",
                     kPoolGuid, kPool, kDeafPoolGuid, kDeafPool, kVdc, kOtherVdc, kDeafVdc));
    return std::string();
  }

  // A request of `method`, kept for the suite (the router and the frame borrow it).
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, json params = json::object()) {
    return nivaro_test::kept_request(method, std::move(params));
  }

  // The request as the road hands it to the router, with its open journal row.
  static Routed route(const ndd::jsonrpc::JsonRpcRequest& req, const ndd::auth::CallerGrants& grants) {
    journal_row(req.id.to_string(), req.method);
    return nivaro_test::route_as(req, grants, {services(), stores(), client().queue(), 1, std::chrono::seconds(90)});
  }
  static Routed call(const std::string& method, json params, const ndd::auth::CallerGrants& grants = global_grants()) {
    return route(request(method, std::move(params)), grants);
  }

  // body(ctx) to its end on a frame of the stand's services, for the shared helpers.
 public:
  template <class T, class Body>
  static T with_ctx(Body body, const ndd::auth::CallerGrants& grants = global_grants()) {
    const auto& req = request("us-helper");
    const ndd::frame::AuthenticatedCaller caller{.uid = 1};
    const ndd::amqp::MessageHeaders headers;
    const std::optional<std::string> reply_to = client().queue();
    ndd::frame::RouteContext ctx(req, caller, grants, headers, reply_to, services(),
                                      {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90),
                                       .stores = &stores()});
    return nivaro_test::run(body(ctx));
  }


 protected:
  // Once the controller's reply to `rpc_id` went through the SAN reply area.
  static void reply_handled(const std::string& rpc_id) {
    ASSERT_TRUE(pump_->forwarded(rpc_id)) << "no reply for " << rpc_id;
  }
  static std::vector<nivaro_test::AgentMessage> commands_of(const std::string& rpc_id) {
    auto settled = controller_->settle();
    EXPECT_TRUE(settled);
    std::vector<nivaro_test::AgentMessage> out;
    if (settled)
      for (auto& m : *settled)
        if (m.rpc_id() == rpc_id) out.push_back(std::move(m));
    return out;
  }

  static inline nivaro_test::SanController* controller_ = nullptr;
  static inline nivaro_test::SanReplyPump* pump_ = nullptr;
};

}  // namespace us_test
