// The tenant storage suites' stand: the reply area stand with the SAN controllers' reply entry,
// a storage agent (node 71) and the SAN controllers of the pools "tsa" and "tsb" played on the
// real broker, the cluster option on, and the rows of a few tenants:
//   7101: storage on tsa (root dataset tsa/t7101), target, quota 10 GB
//   7102: storage on tsa (tsa/t7102), target, no quota
//   7103: storage on tsb (tsb/t7103), no target
//   7104: storage reserved only (no guid)
//   7105: no storage at all
//   7151, 7152: storage on tsc, whose controller answers; 7151 with a target
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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
#include "support/run.hpp"
#include "support/san_controller.hpp"

namespace vdc_storage_test {

using nlohmann::json;
using nivaro_test::Routed;

inline constexpr const char* kMgmt = "mgmt_vhost";
inline constexpr const char* kStorage = "storage_vhost";
inline constexpr const char* kSan = "san_vhost";
inline constexpr std::int32_t kNode = 71;

using nivaro_test::global_grants;
using nivaro_test::vdc_grants;

// What the client got: the result's data, or the error's code and message (and data).
struct Answer {
  bool ok = false;
  bool relayed = false;
  json data;
  std::int32_t code = 0;
  std::string message;
  std::optional<json> error_data;
};

class VdcStorageTest : public nivaro_test::ReplyStand {
 protected:
  static inline nivaro_test::AgentSim* storage_agent = nullptr;
  static inline nivaro_test::AgentSim* san = nullptr;
  // The SAN controller of pool "tsc", which answers; its replies go through the SAN reply area.
  static inline nivaro_test::SanController* controller = nullptr;

  static void SetUpTestSuite() {
    stand_up({.name = "vdc_storage",
              .handler = &ndd::callbacks::unified_storage::handle_san_reply,
              .vhosts = {kMgmt, kStorage, kSan}},
             &prepare);
  }

  static std::string prepare() {
    const std::string prefix = nivaro_test::unique_name("vst") + "_";
    services().config.amqp_queue_prefix = prefix;
    services().config.iscsi_naming_authority = "test.example";
    services().cluster_options.unified_storage = 1;
    services().amqp.storage = kStorage;
    services().amqp.san = kSan;
    for (const char* vhost : {kStorage, kSan})
      if (auto declared = declare_exchange(vhost, "ctrl"); !declared.empty()) return declared;
    auto storage_login = nivaro_test::broker_login(kStorage);
    if (!storage_login) return storage_login.error();
    auto agent = nivaro_test::AgentSim::start({.login = *storage_login,
                                               .queue = nivaro_test::unique_name("vst_agent"),
                                               .declare = true,
                                               .bindings = {{"ctrl", fmt::format("storage-queue-{}", kNode)}}});
    if (!agent) return agent.error();
    storage_agent = &keep(std::move(*agent));
    auto san_login = nivaro_test::broker_login(kSan);
    if (!san_login) return san_login.error();
    auto san_sim = nivaro_test::AgentSim::start({.login = *san_login,
                                                    .queue = nivaro_test::unique_name("vst_san"),
                                                    .declare = true,
                                                    .bindings = {{"ctrl", "v4_pool_tsa"}, {"ctrl", "v4_pool_tsb"}}});
    if (!san_sim) return san_sim.error();
    san = &keep(std::move(*san_sim));
    auto tsc = nivaro_test::SanController::start({.pool = "tsc"});
    if (!tsc) return tsc.error();
    VdcStorageTest::controller = &keep(std::move(*tsc));
    auto pump = nivaro_test::SanReplyPump::start(prefix + "reply_queue", [](const std::string& rpc_id,
                                                                            const std::string& body) {
      auto handled = deliver_body(rpc_id, body);
      if (!handled) ADD_FAILURE() << "SAN reply " << rpc_id << ": " << handled.error().to_string();
    });
    if (!pump) return pump.error();
    keep(std::move(*pump));
    exec(R"(
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming, scrubbing) VALUES
        (11223344556677889900, 'tsa', 1000, 71, 2, 0, true, NULL), (902, 'tsb', 1000, 71, 1, 0, false, NULL),
        (903, 'tsnode', 1000, NULL, 1, 0, false, NULL), (904, NULL, 1000, 71, 1, 0, false, NULL);
      INSERT INTO management.vdc (id, name, quota_space_gb) VALUES
        (7101, 'a', 10), (7102, 'b', NULL), (7103, 'c', NULL), (7104, 'd', NULL), (7105, 'e', NULL), (7106, 'f', 5);
      INSERT INTO storage.dataset (guid, name, pool, type) VALUES
        (1000000000000007101, 'tsa/t7101', 11223344556677889900, 1), (7102, 'tsa/t7102', 11223344556677889900, 1),
        (7103, 'tsb/t7103', 902, 1);
      INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES
        (7101, 1000000000000007101, 'tsa/t7101'), (7102, 7102, 'tsa/t7102'), (7103, 7103, 'tsb/t7103'),
        (7104, NULL, 'tsa/t7104');
      INSERT INTO san.target (qn, ctrl_vol, type, pool, auth_group) VALUES
        ('iqn.2024-01.test.example:t7101', NULL, 1, 11223344556677889900, NULL),
        ('iqn.2024-01.test.example:t7102', NULL, 1, 11223344556677889900, NULL);
      INSERT INTO san.target_assignment (target, vdc) VALUES
        ('iqn.2024-01.test.example:t7101', 7101), ('iqn.2024-01.test.example:t7102', 7102);
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming) VALUES
        (906, 'tsc', 1000, 71, 1, 0, false);
      INSERT INTO san.auth_group (id, name, vdc, rpc_id) VALUES (7186, 'pending-ag', 7103, gen_random_uuid());
      INSERT INTO management.vdc (id, name) VALUES (7151, 's1'), (7152, 's2');
      INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7151, 'tsc/t7151', 906, 1), (7152, 'tsc/t7152', 906, 1);
      INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (7151, 7151, 'tsc/t7151'), (7152, 7152, 'tsc/t7152');
      INSERT INTO san.auth_group (id, name, vdc) VALUES (7161, 'chap', 7152);
      INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret) VALUES (7161, 'u', 's');
      INSERT INTO san.target (qn, ctrl_vol, type, pool, auth_group) VALUES
        ('iqn.2024-01.test.example:t7151', NULL, 1, 906, 7161);
      INSERT INTO san.target_assignment (target, vdc) VALUES ('iqn.2024-01.test.example:t7151', 7151);
      INSERT INTO san.portal_group (id, name, pool) VALUES (7171, 'pg', 906), (7172, 'other', 902);
      INSERT INTO san.portal (address, port) VALUES ('10.9.9.1', 3260);
      INSERT INTO san.portal_assignment (aportal, agroup, port) VALUES ('10.9.9.1', 7171, 3260);
    )");
    return std::string();
  }

  // Kept for the suite (the router borrows it); callable from several threads at once.
  static const ndd::jsonrpc::JsonRpcRequest& request(const std::string& method, std::optional<json> params) {
    return nivaro_test::kept_request(method, std::move(params));
  }

  // The request through the router as the road hands it over, with its open journal row.
  static Answer call(const std::string& method, std::optional<json> params,
                     const ndd::auth::CallerGrants& grants = global_grants(), std::string* rpc_id = nullptr) {
    const auto& req = request(method, std::move(params));
    if (rpc_id != nullptr) *rpc_id = req.id.to_string();
    journal_row(req.id.to_string(), req.method);
    Routed routed = nivaro_test::route_as(req, grants, {services(), stores(), client().queue()});
    Answer a;
    if (routed) {
      a.ok = true;
      a.relayed = routed->relayed;
      const json result = routed->result.value_or(json());
      a.data = result.contains("data") ? result.at("data") : json();
      return a;
    }
    const auto e = routed.error().to_jsonrpc_response(req.id);
    a.code = e.code;
    a.message = e.message.value_or("");
    a.error_data = e.data;
    return a;
  }

  // The commands `agent` got for `rpc_id` so far.
  static std::vector<nivaro_test::AgentMessage> commands(nivaro_test::AgentSim& agent, const std::string& rpc_id) {
    auto settled = agent.settle();
    EXPECT_TRUE(settled) << settled.error();
    std::vector<nivaro_test::AgentMessage> out;
    if (settled)
      for (auto& m : *settled)
        if (m.rpc_id() == rpc_id) out.push_back(std::move(m));
    return out;
  }

  // The storage agent's reply handed to the storage reply area.
  static nivaro_test::ReplyOutcome storage_reply(const std::string& rpc_id, const json& reply) {
    return deliver(rpc_id, reply, {.area = &ndd::callbacks::storage::kArea});
  }
};

}  // namespace vdc_storage_test
