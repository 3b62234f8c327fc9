/*
 * Checks that a port can be taken off an edge's VM, locks that VM and relays vm-remove-nic to a
 * storage agent. The checks share one transaction and yield the edge's row, whose vm_id and
 * current_node drive the later steps. The lock step tells whether this request took the lock, and
 * the relay step needs that answer, so the order is fixed. Success means the command went out, not
 * that the port is gone.
 */
#include "methods/edge/edge_remove_nic.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/vm_node.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_storage_relay.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using frame::TxFailure;
using nlohmann::json;
namespace edb = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_remove_nic";
// The one status_id in which a VM may lose a port; a different value is refused below.
constexpr std::int32_t kStoppedStatus = 1;

// These two wrap an EdgeError as a DispatcherError, the return type the lock and relay steps are
// given; as plain functions they can be passed by address.
DispatcherError remove_nic_db(std::string text) { return EdgeError::RemoveNicDbError(std::move(text)); }
DispatcherError remove_nic_relay(std::string text) { return EdgeError::RemoveNicRelayFailed(std::move(text)); }

}  // namespace

std::optional<std::string> EdgeRemoveNicParams::validate() const {
  // Failures are gathered rather than returned at the first: a bad edge_id together with port_id 0
  // gives two texts, joined by a line break.
  std::vector<std::string> failures;
  if (auto id = edge_id_failure(edge_id)) failures.push_back(std::move(*id));
  if (port_id < 1) failures.push_back(params::range_failure("port_id", 1, port_id));
  if (failures.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(failures, "\n"));
}

boost::asio::awaitable<frame::MethodResult> edge_remove_nic(frame::RouteContext& ctx, EdgeRemoveNicParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-remove-nic: uid={}, edge_id={}, port_id={}", ctx.caller.uid, p.edge_id, p.port_id);
  // One answer serves an unknown edge, a port not assigned to its VM and a VM without a row. The
  // captured `p` lives in the coroutine frame, so the reference holds across the awaits below.
  const auto not_found = [&p]() { return DispatcherError(EdgeError::RemoveNicEdgeNotFound(p.edge_id, p.port_id)); };
  const ::ndd::auth::CallerGrants& grants = ctx.grants;

  // Every check before anything is written.
  auto edge = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return remove_nic_db(e.text()); },
      [&](db::Tx& tx) -> Result<edb::EdgeVmNodeRow, TxFailure> {
        // Two levels of result: the outer one fails when the query fails, the inner one is empty
        // when the edge has no row. The lookups below follow the same pattern.
        auto row = edb::fetch_edge_vm_node(tx, p.edge_id);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(not_found());
        auto assigned = edb::port_assigned_to_vm(tx, (*row)->vm_id, p.port_id);
        if (!assigned) return unexpected(std::move(assigned.error()));
        if (!*assigned) return unexpected(not_found());
        // Needs the owner and vdc_id just read, so it cannot run before the edge's lookup.
        if (!edge_access_allowed(grants, (*row)->edge_owner, (*row)->vdc_id))
          return unexpected(DispatcherError(error::AccessDenied{}));
        const std::int32_t vm_id = (*row)->vm_id;
        auto vm = db::entities::vm::fetch_vm_get_v4(tx, 0, vm_id, true);
        if (!vm) return unexpected(std::move(vm.error()));
        if (!*vm) return unexpected(not_found());
        // A missing hardware version counts as 0 and is refused like 3; 4 is the lowest that
        // passes.
        if ((*vm)->hw_version.value_or(0) < 4)
          return unexpected(DispatcherError(EdgeError::RemoveNicDbError("v3 VM has no ability to remove nic")));
        if ((*vm)->status_id != kStoppedStatus)
          return unexpected(DispatcherError(
              EdgeError::RemoveNicDbError(fmt::format("vm id=={} must be stopped in order to remove nic", vm_id))));
        // The row is moved out, so this must stay the last use of it in the lambda.
        return std::move(**row);
      },
      frame::TxMode::Connection);
  if (!edge) co_return unexpected(std::move(edge.error()));
  const std::int32_t vm_id = edge->vm_id;

  // On success the value tells whether this request took the lock; it travels on as `lock_taken`,
  // so a failed relay does not release a lock that was there before.
  auto locked = co_await lock_edge_vm(ctx, kLogTarget, vm_id, &remove_nic_db);
  if (!locked) co_return unexpected(std::move(locked.error()));

  // The record names the port: the agent's confirmation is what removes it from the database.
  auto relayed = co_await relay_to_edge_storage(
      ctx,
      {.edge_id = p.edge_id,
       .vm_id = vm_id,
       .node = edge->current_node,
       .command = "vm-remove-nic",
       .lock_taken = *locked,
       .vi_params = {{"id", vm_id}, {"port_id", p.port_id}},
       .body =
           [vm_id, port_id = p.port_id](const std::string& relay_rpc_id, json item) {
             // The ids are captured by value, so the callback does not depend on this function's
             // locals. They are set on the `item` handed in, whose other members are kept.
             item["vm_id"] = vm_id;
             item["port_id"] = port_id;
             return json{{"id", relay_rpc_id}, {"method", "vm-remove-nic"}, {"params", std::move(item)}};
           }},
      {.db = &remove_nic_db, .relay = &remove_nic_relay, .not_found = not_found});
  if (!relayed) co_return unexpected(std::move(relayed.error()));
  NLOG_INFO(kLogTarget, "edge-remove-nic: rpc_id={} edge_id={} vm_id={} port_id={} node_id={} relay_rpc_id={} → relayed",
            ctx.request.id.to_string(), p.edge_id, vm_id, p.port_id, edge->current_node, *relayed);
  // No result object here: Relayed marks the request as one the agent's reply will answer.
  co_return frame::Relayed{};
}

const frame::RouteRow kEdgeRemoveNicRoute = frame::route<&edge_remove_nic>("edge-remove-nic", kLogTarget);

}  // namespace ndd::methods::edge
