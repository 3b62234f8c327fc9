/*
 * Sends one command to the VM agent of the node for an edge router's service VM; the agent's later
 * reply, not the sending, completes the client's request. The power entry point checks the feature
 * switch, the edge and the caller's access, then hands over to the general relay. The relay checks
 * no access of its own, so its callers must have settled that first. It reads the VM, builds the
 * agent's item and the record kept for the reply, resolves the node, and only then stores the
 * records and publishes, in one call. An exit before that call leaves no record of the command
 * behind.
 */
#include "methods/edge/edge_vm_relay.hpp"

#include <fmt/format.h>

#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "db/entities/edge/ports.hpp"
#include "domain/edge/step_jobs.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "methods/edge/edge_access.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "amqp/message_context.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "publish/vm_target.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

// The edge service's id: with `internal` "edge" it marks a job as an edge relay for the VM
// agents' reply area.

struct AgentView {
  vmdb::VmGetV4InternalRow row;
  std::vector<vmdb::VmV4InternalPortRow> ports;
  std::vector<vmdb::VmV4InternalDiskRow> disks;
  // Empty when the VM has no rhost. That also turns off the bound form of the command, whatever
  // bound_to_node says.
  std::optional<std::int32_t> rhost;
};

// Reached through ctx.port, with from() building it out of the port source. It keeps a bare
// pointer to the services and owns nothing, so it must not outlive them.
class EdgeTargets {
 public:
  static EdgeTargets from(const frame::PortSource& source) { return EdgeTargets(source.services()); }
  boost::asio::awaitable<Result<std::int32_t, DispatcherError>> pool_node(std::optional<std::int32_t> rhost,
                                                                         std::string pool) const {
    // The pool name comes in by value, so the coroutine owns the text while it is suspended.
    co_return co_await publish::resolve_vm_target_node(*services_, rhost, std::move(pool));
  }

 private:
  explicit EdgeTargets(const services::Services& services) : services_(&services) {}
  const services::Services* services_;
};

// What the record stores write to (the SQLite side) fails as itself.
bool is_store_failure(const DispatcherError& e) {
  // Any other kind coming out of ctx.relay counts as a routing or publishing failure and is
  // wrapped in errors.relay.
  return e.kind() == DispatcherError::Kind::DatabaseError || e.kind() == DispatcherError::Kind::InternalError;
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> relay_edge_vm_command(frame::RouteContext& ctx, const EdgeVmCommand& c,
                                                                      const EdgeRelayErrors& errors) {
  // The edge's VM is read as the administrator reads it: the caller's right is the edge's.
  auto view = co_await frame::method_tx(
      ctx.db, [&](const db::DbError& e) { return errors.db(e.text()); },
      [&](db::Tx& tx) -> Result<AgentView, TxFailure> {
        auto row = vmdb::fetch_vm_get_v4_internal(tx, 0, c.vm_id, true);
        if (!row) return unexpected(std::move(row.error()));
        // Two layers: a failed statement is the outer error, left to the errors.db mapping above,
        // while an empty inner value means that no row matched.
        if (!*row) return unexpected(errors.not_found());
        auto ports = vmdb::fetch_vm_network_ports_internal(tx, c.vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        auto disks = vmdb::fetch_vm_disks_internal(tx, c.vm_id);
        if (!disks) return unexpected(std::move(disks.error()));
        auto rhost = vmdb::fetch_vm_rhost(tx, c.vm_id);
        // Wrapped as a DispatcherError, this failure bypasses the errors.db mapping which the
        // three reads above rely on, and the client sees errors.relay.
        if (!rhost) return unexpected(DispatcherError(errors.relay(rhost.error().text())));
        return AgentView{std::move(**row), std::move(*ports), std::move(*disks), *rhost};
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));

  const std::string rpc_id = ctx.request.id.to_string();
  const std::string relay_rpc_id = core::Uuid::random_v4().to_string();
  // A VM without a pool name goes on with an empty text, both into the node lookup and into the
  // agent record.
  const std::string pool_name = view->row.pool_name.value_or("");
  json item = publish::build_vm_agent_item(view->row, view->ports, view->disks);
  // Both must hold: with bound_to_node set but no rhost, the item keeps its pool members and no
  // node_id is added.
  const bool bound = c.bound_to_node && view->rhost.has_value();
  if (bound) {
    // Done before the item is copied into the params and perhaps the record, so that both carry
    // the stripped form.
    item.erase("pool");
    item.erase("pool_name");
  }

  // "id" and "item" are written after this copy, so they win over extra params of the same name.
  json params = c.extra_params;
  if (c.vm_as_id) params["id"] = c.vm_id;
  params["item"] = item;
  // Three forms, the later one winning. For VM 7 it is {"vm_id": 7}, or the item with
  // "api_version" 4 and "vm_id" 7 set over it, or the caller's own record, which replaces either
  // of them whole.
  json record_params = {{"vm_id", c.vm_id}};
  if (c.item_in_record) {
    record_params = item;
    record_params["api_version"] = 4;
    record_params["vm_id"] = c.vm_id;
  }
  if (c.record) record_params = *c.record;

  auto node = co_await ctx.port<EdgeTargets>().pool_node(view->rhost, pool_name);
  if (!node) co_return unexpected(errors.relay(node.error().to_string()));
  // The resolved node, the same one the message is addressed to, not the raw rhost.
  if (bound) params["node_id"] = *node;
  // The relay id goes into the message, its body, the agent record and the jobs alike, which is
  // what ties the agent's reply to them.
  auto message = publish::vi_node_message(ctx.config(), *node, relay_rpc_id,
                                          publish::agent_request_body(relay_rpc_id, c.command, std::move(params)));
  if (!message) co_return unexpected(errors.relay(message.error().to_string()));

  stores::ViRecord vi{.rpc_id = relay_rpc_id,
                      .method = c.command,
                      .vm_id = c.vm_id,
                      .params = std::move(record_params),
                      .jobs_required = 1,
                      // Names the client's request, so that the request's time-out takes it along.
                      .parent = rpc_id,
                      .svc_data = c.vi_context,
                      .pool_guid = view->row.pool,
                      .pool_name = pool_name};
  // vm_locked is false unless the caller set it, so the jobs of a power command record no lock to
  // release.
  auto jobs = domain::edge::step_jobs(ctx, relay_rpc_id, c.command, c.edge_id, c.vm_id, c.vm_locked);
  // The relay job is stored last: a reply finds the parent and the agent record once it finds it.
  // Both jobs record a lock the request took: the relay's reply releases it, the parent's time-out too.
  auto sent = co_await ctx.relay(frame::Pending{std::move(jobs.relay), std::move(vi), std::move(jobs.parent)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) {
    if (is_store_failure(sent.error())) co_return sent;
    co_return unexpected(errors.relay(sent.error().to_string()));
  }
  NLOG_INFO(ctx.log_target(), "{}: rpc_id={} edge_id={} vm_id={} relay_rpc_id={} → relayed to node={}", ctx.method(),
            rpc_id, c.edge_id, c.vm_id, relay_rpc_id, *node);
  // This is only the outcome of sending; the agent's answer comes later, through the parent job.
  co_return sent;
}

boost::asio::awaitable<frame::MethodResult> power_edge_vm(frame::RouteContext& ctx, const std::string& edge_id,
                                                                   std::string command) {
  using error::EdgeError;
  // Tested before any database access, so with the feature off an unknown edge and a known one
  // give the same error.
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(ctx.log_target(), "{}: uid={}, edge_id={}", ctx.method(), ctx.caller.uid, edge_id);
  auto edge = co_await frame::method_tx(ctx.db, frame::text_as<&EdgeError::StartStopDbError>, [&](db::Tx& tx) {
    return db::entities::edge::fetch_edge_vm_owner(tx, edge_id);
  }, frame::TxMode::Connection);
  if (!edge) co_return unexpected(std::move(edge.error()));
  // Has to precede the access check, which takes the owner and the VDC from this row.
  if (!*edge) co_return unexpected(EdgeError::StartStopEdgeNotFound(edge_id));
  if (!edge_access_allowed(ctx.grants, (*edge)->owner, (*edge)->vdc_id))
    co_return unexpected(DispatcherError(error::AccessDenied{}));
  // Members not named keep their defaults: the VM as "id", no lock, no node binding, a record of
  // "vm_id" alone. The db and relay members are plain function pointers, so their lambdas can
  // capture nothing; not_found is a std::function and holds its own copy of the edge id.
  co_return co_await relay_edge_vm_command(
      ctx, {.edge_id = edge_id, .vm_id = (*edge)->vm_id, .command = std::move(command)},
      {.db = [](std::string text) -> DispatcherError { return EdgeError::StartStopDbError(std::move(text)); },
       .relay = [](std::string text) -> DispatcherError { return EdgeError::StartStopRelayFailed(std::move(text)); },
       .not_found = [edge_id]() -> DispatcherError { return EdgeError::StartStopEdgeNotFound(edge_id); }});
}

}  // namespace ndd::methods::edge
