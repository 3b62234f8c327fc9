// The stand of the VM method suites, on top of the reply area stand: VM agents played on the real
// broker (one queue per node, bound to "node_<n>" of VM_xchange on Nivaro_VM), storage agents
// (bound to "storage-queue-<n>" of ctrl on storage_vhost), the cluster management service played
// over ZeroMQ, the suite's seeded rows, and the request frame a method runs in as the router would
// build it. Each suite names its own nodes, pools and queue prefix: the suites run at the same
// time on one broker. Library: nivaro_test_vm_stand.
//
//   class VmThing : public nivaro_test::VmStand {
//    protected:
//     static void SetUpTestSuite() {
//       vm_stand_up({.name = "vmthing", .vm_nodes = {86, 87},
//                    .cluster = nivaro_test::VmStand::answer_always(R"({"response":[["zpool_z86",true,"up",86]]})"),
//                    .seed = "INSERT INTO node.node ..."});
//     }
//   };
//   TEST_F(VmThing, X) {
//     const auto called = call_method("vms-x", json{{"vm_id", 5}}, {}, decoded<XParams>(&vms_x));
//     auto sent = commands(called.rpc_id);   // (node, message) of every VM agent
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "core/runtime/task_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "params/record.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"
#include "zmq/peer.hpp"

namespace nivaro_test {

// What the cluster management service answers to one request.
using ClusterAnswer = std::function<zmq_test::Answer(const zmq_test::Received&)>;

struct VmStandOptions {
  // The prefix of the databases, the queues and the services' queue prefix.
  std::string name;
  // What deliver() hands a reply to.
  ReplyHandler handler = nullptr;
  // A VM agent for each node, on "node_<n>" of VM_xchange (Nivaro_VM becomes the services' VM host).
  std::vector<std::int32_t> vm_nodes;
  // A storage agent for each node, on "storage-queue-<n>" of ctrl (storage_vhost becomes the
  // services' storage host).
  std::vector<std::int32_t> storage_nodes;
  // The cluster management service's answer at the start of every test; empty: none is played.
  ClusterAnswer cluster;
  bool capture_audit = false;
  // SQL run once on the cluster database, after the agents started.
  std::string seed;
  // Whatever else is the suite's own (rules of its agents, more config), after the seed; a
  // non-empty text is the set-up failure every test reports.
  std::function<std::string()> then;
};

// The frame of one request, as the router would hand it to a method.
struct FrameSetup {
  ndd::auth::CallerGrants grants = unrestricted_grants();
  ndd::frame::AuthenticatedCaller caller{.uid = 1};
  // The client's address in the request's headers.
  std::optional<std::string> remote;
  // A change to the request's copy of the services (a feature switch, a setting).
  std::function<void(ndd::services::Services&)> adjust;
  // The router a handler runs its own requests through (RouteContext::route_nested); none: such
  // a request fails.
  ndd::frame::NestedRouter router;

  // Every VM visible, the grants unscoped.
  static ndd::auth::CallerGrants unrestricted_grants();
};

class VmStand : public ReplyStand {
 public:
  static constexpr const char* kVmHost = "Nivaro_VM";
  static constexpr const char* kVmExchange = "VM_xchange";
  static constexpr const char* kStorageHost = "storage_vhost";
  static constexpr const char* kStorageExchange = "ctrl";

 protected:
  // Sets the stand up unless the process already has one.
  static void vm_stand_up(VmStandOptions options);
  // The reply area stand's check, then the cluster's answer of the options again.
  void SetUp() override;

  // The agents, by node; nullptr when the stand has none for it.
  static AgentSim* vm_agent_of(std::int32_t node);
  static AgentSim* storage_agent_of(std::int32_t node);
  static const std::map<std::int32_t, AgentSim*>& vm_agents();
  // The cluster management service; its answer for the rest of the test.
  static zmq_test::Peer& cluster();
  static void answer_cluster(ClusterAnswer answer);
  // The same text to every request.
  static ClusterAnswer answer_always(std::string text);

  // The commands the VM agents got for `rpc_id`, with the node of each, once all that was
  // published before has arrived.
  static std::vector<std::pair<std::int32_t, AgentMessage>> commands(const std::string& rpc_id);
  // The commands one agent got for `rpc_id`.
  static std::vector<AgentMessage> commands(AgentSim& agent, const std::string& rpc_id);

  // One request's frame, kept while its method runs: its open journal row, the sync flag, the
  // client's reply queue, a deadline 20 s ahead and the request stores.
  class Frame {
   public:
    Frame(const std::string& method, std::optional<nlohmann::json> params, FrameSetup setup,
          std::shared_ptr<ndd::core::runtime::TaskGroup> tasks);
    ndd::frame::RouteContext& ctx() { return *ctx_; }
    std::string rpc_id() const { return request.id.to_string(); }

    const ndd::jsonrpc::JsonRpcRequest request;

   private:
    FrameSetup setup_;
    ndd::amqp::MessageHeaders headers_;
    std::optional<std::string> reply_to_;
    ndd::services::Services svc_;
    std::optional<ndd::frame::RouteContext> ctx_;
  };

  using Tasks = std::shared_ptr<ndd::core::runtime::TaskGroup>;
  // Runs body(tasks) on an event loop of its own until it and every task it left to `tasks` have
  // ended; rethrows what escaped it.
  static void run_loop(const std::function<boost::asio::awaitable<void>(Tasks)>& body);

  using FrameBody = std::function<boost::asio::awaitable<void>(ndd::frame::RouteContext&,
                                                               const ndd::jsonrpc::JsonRpcRequest&)>;
  // body(ctx, request) in a request's frame on a loop of its own (run_loop); the rpc_id.
  static std::string run_request(const std::string& method, std::optional<nlohmann::json> params,
                                 const FrameSetup& setup, const FrameBody& body);

  struct Called {
    std::string rpc_id;
    ndd::frame::MethodResult result = ndd::unexpected(ndd::error::DispatcherError::InternalError("not run"));
  };
  using MethodBody = std::function<boost::asio::awaitable<ndd::frame::MethodResult>(
      ndd::frame::RouteContext&, const ndd::jsonrpc::JsonRpcRequest&)>;
  // A method in a request's frame (run_request), its outcome settled by the frame as the route
  // rows do (frame::run_settled: a failure's undo steps run): its rpc_id and result.
  static Called call_method(const std::string& method, std::optional<nlohmann::json> params, const FrameSetup& setup,
                            const MethodBody& body);
  // The method `f` with its params decoded by the record P, as the router calls it.
  template <class P, class F>
  static boost::asio::awaitable<ndd::frame::MethodResult> run_decoded(F f, ndd::frame::RouteContext& ctx,
                                                                          const ndd::jsonrpc::JsonRpcRequest& request) {
    auto p = ndd::params::parse_params<P>(request);
    if (!p) co_return ndd::unexpected(p.error());
    co_return co_await f(ctx, *p);
  }
  template <class P, class F>
  static MethodBody decoded(F f) {
    return [f](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest& request) {
      return run_decoded<P>(f, ctx, request);
    };
  }

  // The pending records of `rpc_id`.
  static std::optional<ndd::stores::JobRecord> job(const std::string& rpc_id);
  static std::optional<ndd::stores::ViRecord> vi(const std::string& rpc_id);

  static std::int32_t code_of(const ndd::error::DispatcherError& e);
  static std::string message_of(const ndd::error::DispatcherError& e);
  // `text` with every "{vm}" replaced by the VM's id.
  static std::string with_vm(std::string text, std::int32_t vm);
};

}  // namespace nivaro_test
