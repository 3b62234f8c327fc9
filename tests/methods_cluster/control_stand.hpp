// The stand of the cluster command suites: a cluster manager played over ZeroMQ that lists the
// pool services and answers every command, VM agents on nodes 4101 to 4103 (4104 has none) that
// answer a pool stop as the test sets, the dispatcher's VM agent reply queue played by the test
// and handed to the VM agents' reply area, and a call of the router with its request's id.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/vm/area.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "router/router.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace cluster_test {

using nlohmann::json;
using Routed = ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>;

inline constexpr std::int32_t kOwner = 4101;
inline constexpr std::int32_t kRemoteA = 4102;
inline constexpr std::int32_t kRemoteB = 4103;
inline constexpr std::int32_t kNoAgent = 4104;

// How a node's VM agent answers "vms-stop-pool".
enum class Drain { Confirm, NothingToStop, Refuse, WaiterGone, Silent };

class ControlStand : public nivaro_test::VmStand {
 public:
  struct Called {
    std::string rpc_id;
    Routed routed;
  };

 protected:
  static void SetUpTestSuite() {
    vm_stand_up({.name = "clcontrol",
                 .handler = &ndd::callbacks::vm::handle_vi_reply,
                 .vm_nodes = {kOwner, kRemoteA, kRemoteB},
                 .cluster = cluster_answering(kServices, R"({"response":{"done":true}})"),
                 .then = &prepare});
  }
  void SetUp() override {
    VmStand::SetUp();
    std::lock_guard lock(mutex());
    drains().clear();
    services().config.pool_stop_vm_drain_enabled = 1;
  }

  // The pool services as the cluster manager lists them: the cd_ pools served by 4101, cd_adrift
  // by nobody (run node 1024); cd_unlisted is not listed.
  static constexpr const char* kServices =
      R"({"response":[{"name":"zpool_cd_adrift","enabled":true,"state":"up","run_node":1024},)"
      R"({"name":"svc_other","enabled":true,"state":"up","run_node":4102},)"
      R"({"name":"zpool_cd_home","enabled":true,"state":"up","run_node":4101},)"
      R"({"name":"zpool_cd_tank","enabled":false,"state":"down","run_node":4101},)"
      R"({"name":"zpool_cd_refused","enabled":true,"state":"up","run_node":4101},)"
      R"({"name":"zpool_cd_gone","enabled":true,"state":"up","run_node":4101},)"
      R"({"name":"zpool_cd_unsent","enabled":true,"state":"up","run_node":4101},)"
      R"({"name":"zpool_cd_off","enabled":true,"state":"up","run_node":4101},)"
      R"({"name":"zpool_cd_quiet","enabled":true,"state":"up","run_node":4101},)"
      R"({"name":"zpool_cd_tank","enabled":true,"state":"up","run_node":4103}]})";

  // Service status requests get `services`, every other request `command_answer`.
  static nivaro_test::ClusterAnswer cluster_answering(std::string services, std::string command_answer) {
    return [services = std::move(services), command_answer = std::move(command_answer)](const zmq_test::Received& r) {
      const json request = json::parse(r.frames.at(0), nullptr, false);
      if (request.value("call", "") == "service" && request.value("cmd", "") == "status")
        return zmq_test::Answer::text(services);
      return zmq_test::Answer::text(command_answer);
    };
  }

  static void drain_as(std::int32_t node, Drain how) {
    std::lock_guard lock(mutex());
    drains()[node] = how;
  }

  // The request through the router with unrestricted grants; `with_stores` instead of the stand's.
  static Called call(const std::string& method, std::optional<json> params,
                     const ndd::stores::RequestStores* with_stores = nullptr) {
    const auto request = ndd::jsonrpc::JsonRpcRequest::create(method, std::move(params));
    const ndd::frame::AuthenticatedCaller caller{.uid = 1};
    ndd::amqp::MessageHeaders headers;
    headers.sync = true;
    const std::optional<std::string> reply_to = client().queue();
    const ndd::Result<ndd::auth::CallerGrants, ndd::error::DispatcherError> admitted(
        nivaro_test::FrameSetup::unrestricted_grants());
    return {request.id.to_string(),
            nivaro_test::run(ndd::router::route_request(
                request, headers, caller, services(), reply_to, &admitted,
                {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20),
                 .stores = with_stores ? with_stores : &stores()}))};
  }
  static json data(const Routed& routed) {
    EXPECT_TRUE(routed) << (routed ? "" : routed.error().debug_string());
    if (!routed || !routed->result) return nullptr;
    return routed->result->at("data");
  }
  struct Refusal {
    std::int32_t code = 0;
    std::string message;
    std::optional<json> data;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  static Refusal refusal(const Routed& routed) {
    EXPECT_FALSE(routed) << (routed && routed->result ? routed->result->dump() : "");
    if (routed) return {};
    const auto reply = routed.error().to_jsonrpc_response(std::nullopt);
    Refusal out{reply.code, reply.message.value_or(""), std::nullopt};
    if (reply.data) out.data = *reply.data;
    return out;
  }

  // The requests the cluster manager got for the client request `rpc_id` (the commands), and the
  // status requests among all it got so far.
  static std::vector<json> cluster_commands(const std::string& rpc_id) {
    std::vector<json> out;
    for (const auto& r : cluster().received()) {
      json request = json::parse(r.frames.at(0), nullptr, false);
      if (request.value("requestId", "") == rpc_id) out.push_back(std::move(request));
    }
    return out;
  }
  static std::vector<std::string> cluster_command_texts(const std::string& rpc_id) {
    std::vector<std::string> out;
    for (const auto& r : cluster().received())
      if (r.frames.at(0).find(rpc_id) != std::string::npos) out.push_back(r.frames.at(0));
    return out;
  }

  // The pool stop commands node `node` got for pool `pool`.
  static std::vector<nivaro_test::AgentMessage> drain_commands(std::int32_t node, const std::string& pool) {
    std::vector<nivaro_test::AgentMessage> out;
    auto settled = vm_agent_of(node)->settle();
    EXPECT_TRUE(settled);
    if (!settled) return out;
    for (auto& m : *settled) {
      const json body = json::parse(m.body, nullptr, false);
      if (m.method() == "vms-stop-pool" && body.contains("params") && body["params"].value("pool_name", "") == pool)
        out.push_back(std::move(m));
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::int32_t, Drain>& drains() {
    static std::map<std::int32_t, Drain> d;
    return d;
  }
  static Drain drain_of(std::int32_t node) {
    std::lock_guard lock(mutex());
    const auto it = drains().find(node);
    return it == drains().end() ? Drain::Confirm : it->second;
  }

  static std::string prepare() {
    for (const auto& [node, agent] : vm_agents()) {
      agent->respond([](const nivaro_test::AgentMessage& m) { return m.method() == "vms-stop-pool"; },
                     [node](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                       switch (drain_of(node)) {
                         case Drain::Confirm:
                           return nivaro_test::AgentReply::result({{"code", 1}});
                         case Drain::NothingToStop:
                           return nivaro_test::AgentReply::error(-5, "no VMs of the pool");
                         case Drain::Refuse:
                           return nivaro_test::AgentReply::error(-1, "VM 7 did not stop");
                         case Drain::WaiterGone:
                           // The drain's wait ends without an answer, as a reply consumer that gave up.
                           (*stores().callback_waiters())->release(m.rpc_id());
                           return std::nullopt;
                         case Drain::Silent:
                           return std::nullopt;
                       }
                       return std::nullopt;
                     });
    }
    // The dispatcher's VM agent reply queue: each reply goes to the VM agents' reply area.
    auto login = nivaro_test::broker_login(kVmHost);
    if (!login) return login.error();
    auto pump = nivaro_test::AgentSim::start(
        {.login = *login, .queue = services().config.amqp_queue_prefix + "2dispatcher", .declare = true});
    if (!pump) return pump.error();
    (*pump)->respond([](const nivaro_test::AgentMessage&) { return true; },
                     [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                       EXPECT_TRUE(deliver_body(m.properties.correlation_id.value_or(m.rpc_id()), m.body));
                       return std::nullopt;
                     });
    keep(std::move(*pump));
    return std::string();
  }
};

}  // namespace cluster_test
