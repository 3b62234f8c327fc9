/*
 * Checks a power request, claims the VM's wanted state and relays the command to the VM agent of a
 * node. A stop or restart passes through the request checks, the quota and memory checks for a
 * restart, the choice of node and the hardware version test; all of that comes before the claim
 * overwrites the state. Once the claim is written, its undo step is registered and relay_claimed
 * loads the VM, builds the item and sends it. relay_claimed expects its caller to have made the
 * claim, and carries the overwritten state along in the job.
 */
#include "methods/vm/power_common.hpp"

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/node/ram_check.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/pool.hpp"
#include "frame/method_tx.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "domain/vm/speculative_claim.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "publish/vm_target.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm::power {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

// A failed statement of the checks: the method's own DB error, with the database's text.
DispatcherError db_failure(const TxFailure& failure) {
  // A refusal raised inside a callback passes unchanged; a database error is wrapped with its
  // text. The callers in this namespace hand over a db::DbError, which converts to a TxFailure.
  if (const auto* refused = std::get_if<DispatcherError>(&failure.what)) return *refused;
  return VmError::StartStopDbError(std::get<db::DbError>(failure.what).text());
}

}  // namespace

// The one id shared by the message, both pending records and the log line of a command.
std::string rpc_id_of(const frame::RouteContext& ctx) { return ctx.request.id.to_string(); }

// One matching scope is enough. A scope without an attribute covers every vDC, and an empty scope
// list allows none. With a single vDC scope of value 5, vDC 5 is allowed and vDC 7 is not.
bool grants_allow_vdc(const auth::CallerGrants& grants, std::int32_t vdc) {
  for (const auto& scope : grants.scopes) {
    if (!scope.attr_id) return true;
    if (*scope.attr_id == auth::kVdcScopeAttribute && scope.value == vdc) return true;
  }
  return false;
}

// The order of the tests decides which error the client gets: migration, existence, visibility,
// vDC grant, lock, then the parameter ranges. On success the summary row is handed back, so that
// later steps need not read it again.
boost::asio::awaitable<Result<vmdb::VmPowerSummaryRow, DispatcherError>> check_power_request(
    frame::RouteContext& ctx, const PowerRequest& r) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, r.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(ctx.log_target(), "{}: uid={}, vm_id={}", ctx.method(), ctx.caller.uid, r.vm_id);
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<vmdb::VmPowerSummaryRow, TxFailure> {
        // Read separately from the summary, so that a VM that does not exist and a VM the caller's
        // uid cannot see get different errors.
        auto exists = vmdb::vm_exists(tx, r.vm_id);
        if (!exists) return unexpected(std::move(exists.error()));
        if (!*exists) return unexpected(DispatcherError(VmError::StartStopVmNotExists(r.vm_id)));
        auto summary = vmdb::fetch_vm_power_summary(tx, uid, r.vm_id, unrestricted);
        if (!summary) return unexpected(std::move(summary.error()));
        if (!*summary) return unexpected(DispatcherError(VmError::StartStopVmNotFound(r.vm_id)));
        // A second test beside the uid filter of the summary: the VM's vDC must also lie within
        // the scopes of the caller's grants.
        if (!grants_allow_vdc(grants, (*summary)->vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        // The lock is tested here and not taken; the power commands guard their change with the
        // claim on the wanted state instead.
        auto locked = vmdb::fetch_vm_locked(tx, r.vm_id);
        if (!locked) return unexpected(std::move(locked.error()));
        if (*locked) return unexpected(DispatcherError(VmError::StartStopVmLocked()));
        return std::move(**summary);
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));
  // An absent value passes. A hard timeout of 999 is accepted and 1000 is refused.
  if (r.hard_timeout && *r.hard_timeout > 999) co_return unexpected(VmError::StartStopBadHardTimeout());
  if (r.noacpi && *r.noacpi > 1) co_return unexpected(VmError::StartStopBadNoacpi());
  co_return std::move(*checked);
}

boost::asio::awaitable<Result<void, DispatcherError>> check_quota_and_ram(frame::RouteContext& ctx,
                                                                        const PowerRequest& r,
                                                                        const vmdb::VmPowerSummaryRow& summary,
                                                                        bool restart,
                                                                        std::optional<std::int32_t> node) {
  // Start and restart have separate error codes for the same fault, so each refusal in this method
  // picks one of a pair.
  const auto internal = [&] {
    return restart ? DispatcherError(VmError::RestartQuotaInternalError())
                   : DispatcherError(VmError::StartQuotaInternalError());
  };
  // The database text goes to the log, while the client gets the general quota error. The
  // overcommit check below does the same.
  auto quota = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> DispatcherError {
        NLOG_ERROR(ctx.log_target(), "{}: quota fetch error: {}", ctx.method(), e.text());
        return internal();
      },
      [&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_quota_usage(tx, summary.vdc); },
      frame::TxMode::Connection);
  if (!quota) co_return unexpected(std::move(quota.error()));
  // A missing quota row is an error and does not count as "no limit".
  if (!*quota) {
    NLOG_ERROR(ctx.log_target(), "{}: no quota row for vdc_id={}", ctx.method(), summary.vdc);
    co_return unexpected(internal());
  }
  const auto& q = **quota;
  // A start adds the VM's cores and memory to the usage read, a restart adds nothing. With 6 cores
  // running, a VM of 4 and a quota of 8, a start reaches 10 and is refused while a restart stays
  // at 6 and fits. The sums are widened to 64 bits first, so adding two 32-bit values cannot
  // overflow.
  const std::int64_t cpus = std::int64_t{q.cpu_running} + (restart ? 0 : summary.vcpu_cores);
  const std::int64_t ram = std::int64_t{q.ram_usage} + (restart ? 0 : summary.ram_gb);
  // An absent quota sets no limit, and usage equal to the quota still passes. The memory and space
  // tests follow the same rule.
  if (q.quota_cpu_cores && cpus > *q.quota_cpu_cores)
    co_return unexpected(restart ? DispatcherError(VmError::RestartCpuQuotaDepleted())
                                 : DispatcherError(VmError::StartCpuQuotaDepleted()));
  if (q.quota_ram_gb && ram > *q.quota_ram_gb)
    co_return unexpected(restart ? DispatcherError(VmError::RestartRamQuotaDepleted())
                                 : DispatcherError(VmError::StartRamQuotaDepleted()));
  // Space is compared as it stands for both commands, with nothing added for the VM.
  if (q.quota_space_gb && q.space_used_gb > *q.quota_space_gb)
    co_return unexpected(restart ? DispatcherError(VmError::RestartStorageQuotaDepleted())
                                 : DispatcherError(VmError::StartStorageQuotaDepleted()));

  auto verdict = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(ctx.log_target(), "{}: overcommit check error: {}", ctx.method(), e.text());
        return internal();
      },
      [&](db::Tx& tx) { return db::entities::node::check_ram_overcommit(tx, r.vm_id, node, restart); },
      frame::TxMode::Connection);
  if (!verdict) co_return unexpected(std::move(verdict.error()));
  if (!verdict->passed()) {
    // The remaining memory is passed on for a Depleted verdict alone; for the other refusals the
    // error carries just the verdict's text.
    const std::optional<std::int64_t> left =
        verdict->kind == db::entities::node::RamCheckVerdict::Kind::Depleted ? std::optional(verdict->ram_left)
                                                                              : std::nullopt;
    co_return unexpected(restart ? DispatcherError(VmError::RestartOvercommit(left, std::string(verdict->text())))
                                 : DispatcherError(VmError::StartOvercommit(left, std::string(verdict->text()))));
  }
  co_return Result<void, DispatcherError>{};
}

// This overload tells two kinds of failure apart: a failed statement becomes StartStopVmItemError,
// while a database error raised outside the callback goes through db_failure and becomes
// StartStopDbError.
boost::asio::awaitable<Result<AgentView, DispatcherError>> load_agent_view(frame::RouteContext& ctx,
                                                                          const PowerRequest& r) {
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  auto view = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<AgentView, TxFailure> {
        auto row = vmdb::fetch_vm_get_v4_internal(tx, uid, r.vm_id, unrestricted);
        // Wrapped into a refusal at once, because a plain database error returned from here would
        // be mapped by db_failure to the other code.
        if (!row) return unexpected(DispatcherError(VmError::StartStopVmItemError(row.error().text())));
        if (!*row) return unexpected(DispatcherError(VmError::StartStopVmNotExists(r.vm_id)));
        auto ports = vmdb::fetch_vm_network_ports_internal(tx, r.vm_id);
        if (!ports) {
          NLOG_ERROR(ctx.log_target(), "{}: fetch ports error: {}", ctx.method(), ports.error().text());
          return unexpected(DispatcherError(VmError::StartStopVmItemError(ports.error().text())));
        }
        auto disks = vmdb::fetch_vm_disks_internal(tx, r.vm_id);
        if (!disks) {
          NLOG_ERROR(ctx.log_target(), "{}: fetch disks error: {}", ctx.method(), disks.error().text());
          return unexpected(DispatcherError(VmError::StartStopVmItemError(disks.error().text())));
        }
        return AgentView{std::move(**row), std::move(*ports), std::move(*disks)};
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));
  co_return std::move(*view);
}

// This overload serves methods with an error of their own: a failed statement, a missing row and a
// lost connection all end in item_error.
boost::asio::awaitable<Result<AgentView, DispatcherError>> load_agent_view(
    frame::RouteContext& ctx, std::int32_t vm_id, DispatcherError (*item_error)(std::string text)) {
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // A connection that could not be had is the item's failure too.
  auto view = co_await frame::method_tx(
      ctx.db, [&](const db::DbError& e) { return item_error(e.text()); },
      [&](db::Tx& tx) -> Result<AgentView, TxFailure> {
        auto row = vmdb::fetch_vm_get_v4_internal(tx, uid, vm_id, unrestricted);
        // Returned as a plain database error on purpose of the mapping above, which passes its
        // text to item_error.
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(item_error(fmt::format("VM id={} not found", vm_id)));
        auto ports = vmdb::fetch_vm_network_ports_internal(tx, vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        auto disks = vmdb::fetch_vm_disks_internal(tx, vm_id);
        if (!disks) return unexpected(std::move(disks.error()));
        return AgentView{std::move(**row), std::move(*ports), std::move(*disks)};
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));
  co_return std::move(*view);
}

boost::asio::awaitable<void> adapt_item_for_remote(frame::RouteContext& ctx, json& item, std::int32_t node) {
  // The console is reached on the node's public address, when it has one.
  std::optional<std::string> console_host;
  // A failed read or an unknown node is not an error here: the host stays empty and the item is
  // still bound to the node.
  auto found = co_await ctx.db.with_connection([&](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, node); });
  if (found && *found) {
    std::string address = (*found)->publicnet_inet;
    // Cuts the prefix length, so an address followed by "/24" keeps the address alone. Text
    // without a slash is used whole.
    if (auto slash = address.find('/'); slash != std::string::npos) address.resize(slash);
    if (!address.empty()) console_host = std::move(address);
  }
  publish::bind_vm_agent_item_to_node(item, console_host);
}

// Takes the item and the context out of the command by move, and reads the pool from the view. The
// message is built ahead of the relay, so a message that cannot be built leaves no pending
// records.
boost::asio::awaitable<frame::MethodResult> send_power_command(frame::RouteContext& ctx,
                                                                   const PowerRequest& r, const AgentView& view,
                                                                   PowerCommand c) {
  const std::string rpc_id = rpc_id_of(ctx);
  json params = {{"id", r.vm_id}, {"item", std::move(c.item)}};
  // Optional parameters are left out when the client did not give them, so the agent does not see
  // a null in their place.
  if (r.hard_timeout) params["hard_timeout"] = *r.hard_timeout;
  if (r.noacpi) params["noacpi"] = *r.noacpi;
  if (c.remote) params["node_id"] = c.node;
  auto message = publish::vi_node_message(ctx.config(), c.node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(params)));
  if (!message) co_return unexpected(std::move(message.error()));
  // The node_id kept here is the binding, which can be absent and is then stored as null, and not
  // the node the message goes to. The node_id in the agent's parameters is that target node, and
  // is present for a remote one alone.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = r.vm_id,
                      .params = json{{"node_id", c.binding ? json(*c.binding) : json(nullptr)}, {"vm_id", r.vm_id}},
                      .jobs_required = 1,
                      .pool_guid = view.row.pool,
                      .pool_name = view.row.pool_name.value_or("")};
  // No VM lock is recorded, since this path takes none. The encoded former state travels in the
  // internal field, which stays empty when relay_claimed could not encode one.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .internal = std::move(c.context)};
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) co_return sent;
  // Logged once the relay has succeeded; a failed one has already returned its error above.
  NLOG_INFO(ctx.log_target(), "{}: rpc_id={} vm_id={} → relayed to node={}", ctx.method(), rpc_id, r.vm_id, c.node);
  co_return sent;
}

// An absent version counts as 4 and passes; 3 or lower is refused. stop_or_restart calls this
// ahead of the claim, so a refusal leaves the wanted state untouched.
Result<void, DispatcherError> require_agent_item_version(const vmdb::VmPowerSummaryRow& summary) {
  if (summary.hw_version.value_or(4) <= 3)
    return unexpected(VmError::StartStopVmItemError("hw_version < 4 not supported"));
  return {};
}

// Runs after the wanted state was overwritten. It undoes nothing itself: it returns the error, and
// the undo step the caller registered puts the row back.
boost::asio::awaitable<frame::MethodResult> relay_claimed(frame::RouteContext& ctx, const PowerRequest& r,
                                                              ClaimedCommand c) {
  std::optional<std::string> context;
  // A former status outside the known set cannot be encoded. The command is still sent, but its
  // job carries no former state, and the warning records why.
  if (stores::contexts::is_saved_admin_status(c.previous.status)) {
    context = stores::pending::encode_context(stores::contexts::PrevAdminStatusContext{
        c.previous.status, stores::contexts::PrevNodeBinding{.rhost = c.previous.rhost, .last_node = c.previous.last_node}});
  } else {
    NLOG_WARN(ctx.log_target(), "{}: fetch_vm_wanted_state: status {} outside vm.status dictionary, vm_id={}", ctx.method(),
              c.previous.status, r.vm_id);
  }
  auto view = co_await load_agent_view(ctx, r);
  if (!view) co_return unexpected(std::move(view.error()));
  // The remote_start flag shapes the item itself, while remote decides whether the item is then
  // adapted to the node. They are separate fields because a caller may set them apart.
  json item = publish::build_vm_agent_item(view->row, view->ports, view->disks, c.remote_start);
  if (c.remote) co_await adapt_item_for_remote(ctx, item, c.node);
  co_return co_await send_power_command(
      ctx, r, *view, PowerCommand{c.node, c.remote, c.binding, std::move(item), std::move(context)});
}

// One path for both commands: wanted is the state written to the row, and restart selects the
// quota checks, their error codes and whether a last node is written.
boost::asio::awaitable<frame::MethodResult> stop_or_restart(frame::RouteContext& ctx, const PowerRequest& r,
                                                                std::int32_t wanted, bool restart) {
  auto checked = co_await check_power_request(ctx, r);
  if (!checked) co_return unexpected(std::move(checked.error()));
  const vmdb::VmPowerSummaryRow& summary = *checked;
  // A stop skips these checks, so a vDC over its quota can still stop its VMs.
  if (restart) {
    if (auto fits = co_await check_quota_and_ram(ctx, r, summary, true, std::nullopt); !fits)
      co_return unexpected(std::move(fits.error()));
  }
  // Gives the node to send to, whether it is remote, and the binding that is written to the row
  // with the new state.
  auto target = co_await ctx.port<VmTargets>().command_target(r.vm_id);
  if (!target) co_return unexpected(std::move(target.error()));
  if (auto version = require_agent_item_version(summary); !version) co_return unexpected(std::move(version.error()));

  // The saved state is the one this statement overwrote: nothing can slip in between. A
  // transaction, so that a call that fails (cancelled, past its deadline) has written nothing:
  // once it succeeds, the claim's guard is armed before anything else is awaited.
  const std::optional<std::int32_t> last_node = restart ? std::optional(target->node) : std::nullopt;
  // The mode argument of the reads above is left out here, which makes this a transaction. A
  // restart passes the target node as last_node, a stop passes no value.
  auto previous = co_await frame::method_tx(ctx.db, frame::text_as<&VmError::StartStopDbError>, [&](db::Tx& tx) {
    return vmdb::swap_vm_wanted_state(tx, r.vm_id, wanted, target->rhost, last_node);
  });
  if (!previous) co_return unexpected(std::move(previous.error()));
  // No former row means nothing was overwritten, so the method ends before an undo step is
  // registered. The test also has to precede the double dereference below.
  if (!*previous) co_return unexpected(VmError::StartStopVmNotExists(r.vm_id));
  // Registered before anything else is awaited: from here every way out puts the row back.
  domain::vm::revert_claim_on_failure(ctx, r.vm_id, wanted, **previous);
  // The former state goes along by copy and ends up in the job's context. For these commands
  // remote and remote_start are the same flag of the target.
  co_return co_await relay_claimed(ctx, r,
                                   {.previous = **previous,
                                    .node = target->node,
                                    .remote = target->remote,
                                    .binding = target->rhost,
                                    .remote_start = target->remote});
}

}  // namespace ndd::methods::vm::power
