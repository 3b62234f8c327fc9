/*
 * Decides whether a pool may stop by having the other nodes that hold its VMs stop them first.
 * vms_stop_pool learns the owner node, reads the VMs bound elsewhere, reduces them to distinct
 * nodes and runs one drain_node per node concurrently. Each drain_node writes only its own
 * NodeDrain, which is read once all have finished. A node counts as blocked unless its answer is
 * positively recognised, so doubt refuses the stop.
 */
#include "domain/vm/vms_stop_pool.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/runtime/side_by_side.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/pool_drain.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "error/cluster.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "stores/vi.hpp"
#include "zmq/cluster.hpp"

namespace ndd::domain::vm {

namespace asio = boost::asio;
using error::DispatcherError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_stop_pool";
constexpr std::string_view kTag = "POOL_STOP_DRAIN";
constexpr std::string_view kMethod = "vms-stop-pool";
// The VM agent's answer for a pool it has no VM of: nothing left to stop there.
constexpr std::int64_t kNothingToStop = -5;

// The node serving the pool: the run node of the first service "zpool_<pool>", if it runs somewhere.
std::optional<std::int32_t> owner_of(const std::vector<zmq::ServiceStatus>& services, const std::string& pool) {
  // For pool "tank" the service looked up is "zpool_tank". A service that is absent and one that
  // runs nowhere both leave the owner empty, which the caller treats as unknown.
  const std::string name = "zpool_" + pool;
  for (const auto& s : services)
    if (s.name == name) return s.running_node();
  return std::nullopt;
}

// Accepts a plain success or an error reply whose code is the integer -5. {"error": {"code": -5}}
// confirms, while {"error": {"code": "-5"}}, another code or a reply that is no object does not;
// the type checks come first so that an odd reply yields false instead of a JSON exception.
bool confirmed(const stores::CallbackOutcome& outcome) {
  if (outcome.ok) return true;
  const auto* error = outcome.reply.is_object() ? &outcome.reply : nullptr;
  if (error == nullptr) return false;
  const auto it = error->find("error");
  if (it == error->end() || !it->is_object()) return false;
  const auto code = it->find("code");
  return code != it->end() && code->is_number_integer() && code->get<std::int64_t>() == kNothingToStop;
}

// One node's slot, filled by its drain_node and read after all of them are done.
struct NodeDrain {
  std::int32_t node = 0;
  // Three layers: empty until drain_node ends, then either the error of the call itself or the
  // agent's answer, which can still be a refusal. drained() dereferences it unchecked, so
  // drain_node has to fill it on each path that returns.
  std::optional<Result<stores::CallbackOutcome, DispatcherError>> outcome;
  // Where its call stopped when it failed.
  frame::FailedStep failed;
};

// Takes its arguments by reference, so the caller's context, pool name and drain slot must outlive
// the coroutine; vms_stop_pool ensures that by awaiting all drains in its own frame.
asio::awaitable<void> drain_node(frame::RouteContext& ctx, const std::string& pool, std::chrono::milliseconds bound,
                                 NodeDrain& drain) {
  // A fresh id per node: the message, the VI record and the job record carry the same one, and two
  // nodes' commands never share it.
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  auto message = publish::vi_node_message(ctx.config(), drain.node, rpc_id,
                                          publish::agent_request_body(rpc_id, kMethod, json{{"pool_name", pool}}));
  // Without a message the call is not made, so no record is handed over and `failed` stays as
  // constructed.
  if (!message) {
    drain.outcome.emplace(unexpected(std::move(message.error())));
    co_return;
  }
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(kMethod),
                      .hw_version = 4,
                      .api_version = 4,
                      .jobs_required = 1,
                      .pool_name = pool};
  stores::JobRecord job{.rpc_id = rpc_id, .method = std::string(kMethod), .required = 1, .internal = "stoppool"};
  // The call gets a pointer to this slot's `failed`, which lets drained() tell a failed
  // registration from a failed publish afterwards.
  drain.outcome.emplace(co_await ctx.call(frame::Pending{std::move(job), std::move(vi)},
                                          frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)}, bound,
                                          &drain.failed));
}

// Whether the node confirmed; otherwise its line says why it blocks the stop.
bool drained(const NodeDrain& drain) {
  // The outer optional is unwrapped first; `out` then tests whether the call worked, and
  // confirmed() whether the answer is good enough.
  const auto& out = *drain.outcome;
  if (out && confirmed(*out)) {
    NLOG_DEBUG(kLogTarget, "{}: node={} drained", kTag, drain.node);
    return true;
  }
  if (out) {
    NLOG_WARN(kLogTarget, "{}: node={} did not confirm drain: {}", kTag, drain.node, publish::masked_body(out->reply));
    return false;
  }
  // The two wait kinds mean that no answer came. Of the rest, only the Register step has its own
  // line; other failures, an unbuilt message included, are logged as a failed publish.
  const auto kind = out.error().kind();
  if (kind == DispatcherError::Kind::WaitTimeout || kind == DispatcherError::Kind::WaitClosed)
    NLOG_WARN(kLogTarget, "{}: node={} did not confirm drain: {}", kTag, drain.node, "no reply");
  else if (drain.failed.step == frame::FailedStep::Step::Register)
    NLOG_WARN(kLogTarget, "{}: register failed node={}: {} — node blocked (fail-closed)", kTag, drain.node,
              out.error().to_string());
  else
    NLOG_WARN(kLogTarget, "{}: publish failed node={}: {} — node blocked (fail-closed)", kTag, drain.node,
              out.error().to_string());
  return false;
}

}  // namespace

asio::awaitable<Result<void, DispatcherError>> vms_stop_pool(frame::RouteContext& ctx, std::string pool,
                                                             std::chrono::milliseconds confirm_bound) {
  const auto& config = ctx.config();
  // Checked before anything else, so a disabled drain costs neither the service query nor the
  // database read.
  if (config.pool_stop_vm_drain_enabled == 0) {
    NLOG_DEBUG(kLogTarget, "{}: drain disabled by configuration, pool={}", kTag, pool);
    co_return Result<void, DispatcherError>{};
  }

  // Stays empty when the query fails or the owner is not found. That does not end the drain; it
  // widens the set of VMs read below.
  std::optional<std::int32_t> owner;
  if (auto services = co_await zmq::query_service_status(config, core::Uuid::random_v4().to_string()); !services) {
    NLOG_WARN(kLogTarget, "{}: service_status failed for pool={}: {} — owner unknown, draining all remote nodes", kTag,
              pool, services.error().to_string());
  } else {
    owner = owner_of(*services, pool);
  }

  auto remote = co_await frame::method_tx(
      ctx.db, frame::text_as<&DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return db::entities::vm::fetch_pool_remote_vms(tx, pool, owner); }, frame::TxMode::Connection);
  // Without the VM list nobody can say which nodes matter, so the stop ends here before a command
  // is sent.
  if (!remote) co_return unexpected(std::move(remote.error()));
  const std::string owner_text = owner ? std::to_string(*owner) : std::string("unknown");
  if (remote->empty()) {
    NLOG_DEBUG(kLogTarget, "{}: no remote VMs to drain, pool={} owner={}", kTag, pool, owner_text);
    co_return Result<void, DispatcherError>{};
  }

  std::vector<std::int32_t> nodes;
  for (const auto& row : *remote) nodes.push_back(row.node);
  // std::unique removes only adjacent duplicates, hence the sort. Rows on nodes 3, 1, 3 become 1,
  // 3, 3 and then 1, 3: two commands for three VMs.
  std::ranges::sort(nodes);
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

  // Every node's command goes out and is waited for side by side; each wait is over within the
  // bound of its send, and every command's records are gone before the outcomes are read.
  std::vector<NodeDrain> drains;
  // The vector is complete before the drains start, because they hold references to its elements
  // and a later push_back could move them.
  for (std::int32_t node : nodes) drains.push_back({node, std::nullopt});
  co_await core::runtime::side_by_side(
      drains, [&](NodeDrain& drain) { return drain_node(ctx, pool, confirm_bound, drain); });

  std::set<std::int32_t> blocked;
  // The waiters are the process's: a call that found none means no node could be asked.
  const auto no_waiters = std::ranges::find_if(drains, [](const NodeDrain& d) {
    // The first star unwraps the optional, the negation then tests the Result for an error.
    return !*d.outcome && d.failed.step == frame::FailedStep::Step::Waiters;
  });
  if (no_waiters != drains.end()) {
    NLOG_ERROR(kLogTarget, "{}: CallbackWaiters unavailable: {} — blocking all nodes", kTag,
               no_waiters->outcome->error().to_string());
    // One error line replaces the per-node lines, and even a node whose own call got further is
    // blocked.
    blocked.insert(nodes.begin(), nodes.end());
  } else {
    for (const auto& drain : drains)
      if (!drained(drain)) blocked.insert(drain.node);
  }

  if (blocked.empty()) {
    NLOG_INFO(kLogTarget, "{}: drained pool={} nodes={} vms={}", kTag, pool, nodes.size(), remote->size());
    co_return Result<void, DispatcherError>{};
  }
  // Only VMs on blocked nodes are reported. With rows on nodes 1, 3, 3 and node 3 blocked, the
  // reply lists two VMs and leaves out the one on node 1.
  json vms = json::array();
  for (const auto& row : *remote)
    if (blocked.contains(row.node)) vms.push_back({{"vm_id", row.vm_id}, {"vm_name", row.vm_name}, {"node", row.node}});
  NLOG_WARN(kLogTarget, "{}: pool={} not stopped — blocked_nodes={} blocking_vms={}", kTag, pool,
            json(std::vector<std::int32_t>(blocked.begin(), blocked.end())).dump(), vms.size());
  co_return unexpected(error::ClusterError::PoolStopHasRunningVms(json{{"vms", std::move(vms)}}));
}

}  // namespace ndd::domain::vm
