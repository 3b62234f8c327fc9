/*
 * Writes the rate limit of one VM port to the database and, unless the VM is stopped, relays it to
 * the VM's agent. All checks and the taking of the lock share one method_tx call; right after it a
 * failure handler is registered that releases the lock. Then the limit is written, and either the
 * VM is unlocked and the client answered, or the agent's view is read and the command relayed
 * together with its job and VM records. A null limit is a value in its own right and is passed on
 * as null.
 */
#include "methods/vm/vm_ratelimit_nic.hpp"

#include <memory>

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/nic_access.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_ratelimit_nic";

// The mapper for the checks' method_tx; the later steps bring their own, so the error tells which
// stage failed.
DispatcherError db_error(const db::DbError& e) { return VmError::RatelimitNicDbError(e.text()); }

std::string format_optional_mbits(std::optional<std::int32_t> mbits) {
  return mbits ? std::to_string(*mbits) : std::string("null");
}
json mbits_json(std::optional<std::int32_t> mbits) { return mbits ? json(*mbits) : json(nullptr); }

// unlock_vm on the cleanup's own bound; false when it failed.
boost::asio::awaitable<Result<void, db::DbError>> unlock(frame::CleanupPort port, std::int32_t vm_id) {
  // A named local, so that the handle lives in the coroutine's frame until the awaited unlock has
  // ended.
  auto db = port.db();
  co_return co_await db.with_connection([&](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
}

}  // namespace

// The result has two levels: null gives a present value whose inner optional is empty, and 100
// gives one holding 100. The handler can thus tell a null from a member that was not given at all.
params::Decoded<RatelimitMbits> read_ratelimit_mbits(const json& v) {
  if (v.is_null()) return RatelimitMbits(std::optional<std::int32_t>());
  auto mbits = params::read_value<std::int32_t>(v);
  if (!mbits) return unexpected(std::move(mbits.error()));
  return RatelimitMbits(*mbits);
}

// Both ids are tested before the call, so vm_id 0 with port_id 0 yields two failures at once.
std::optional<std::string> VmRatelimitNicParams::validate() const {
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          port_id < 1 ? std::optional(params::range_failure("port_id", 1, port_id)) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vm_ratelimit_nic(frame::RouteContext& ctx, VmRatelimitNicParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  // Here the outer level is tested: only a member left out is refused, a null goes on. After this
  // the dereference below is valid.
  if (!p.ratelimit_mbits)
    co_return unexpected(DispatcherError::JsonRpcValidationError("missing field `ratelimit_mbits`"));
  const std::optional<std::int32_t> mbits = *p.ratelimit_mbits;
  // Null skips the test and 0 passes it; -1 is refused.
  if (mbits && *mbits < 0)
    co_return unexpected(DispatcherError::JsonRpcValidationError("ratelimit_mbits must be >= 0"));
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "vm-ratelimit-nic: uid={}, vm_id={}, port_id={}, ratelimit_mbits={}", uid, p.vm_id,
             p.port_id, format_optional_mbits(mbits));

  // The checks, then the lock: nothing written before it is taken.
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  // The steps return two kinds of failure: a database error, which db_error turns into the
  // method's own error, and a finished refusal, which already is the answer.
  auto access = co_await frame::method_tx(
      ctx.db, &db_error,
      [&](db::Tx& tx) -> Result<vmdb::VmPortAccessRow, TxFailure> {
        // Access is looked up first, so a caller for whom no row comes back is told "not found"
        // and learns nothing of the VM's version, slot or lock.
        auto row = vmdb::fetch_vm_port_access(tx, uid, p.vm_id, p.port_id, unrestricted);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(VmError::RatelimitNicVmNotFound(p.vm_id)));
        auto vdc = vmdb::fetch_vm_vdc(tx, p.vm_id);
        if (!vdc) return unexpected(std::move(vdc.error()));
        if (!*vdc) return unexpected(DispatcherError(VmError::RatelimitNicVmNotFound(p.vm_id)));
        if (!power::grants_allow_vdc(grants, **vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        // A missing version counts as 0 and is refused; 4 is the lowest that passes.
        if ((*row)->hw_version.value_or(0) < 4)
          return unexpected(DispatcherError(VmError::RatelimitNicHwVersionTooLow()));
        // The command dereferences the slot later without another test, so it must be known to be
        // there by now.
        if (!(*row)->slot) return unexpected(DispatcherError(VmError::RatelimitNicNoSlot(p.vm_id, p.port_id)));
        // Reading the flag first refuses a VM that is already locked without trying to take it. It
        // does not settle the matter, as another request may take the lock before the next call.
        auto locked = vmdb::fetch_vm_locked(tx, p.vm_id);
        if (!locked) return unexpected(std::move(locked.error()));
        if (*locked) return unexpected(DispatcherError(VmError::RatelimitNicVmLocked()));
        // Decides who gets the lock; losing it here gives the same refusal as finding it taken
        // above. It must stay the last step that can fail in this block: the handler that releases
        // the lock is registered only afterwards, so a refusal added below it would leave the VM
        // locked.
        auto taken = vmdb::try_lock_vm(tx, p.vm_id);
        if (!taken) return unexpected(std::move(taken.error()));
        if (!*taken) return unexpected(DispatcherError(VmError::RatelimitNicVmLocked()));
        return std::move(**row);
      },
      frame::TxMode::Connection);
  if (!access) co_return unexpected(std::move(access.error()));
  // The lock is this request's: every way out releases it, until the command is out. Its failure
  // is logged once the VM's record was read (the command's own steps), ignored before.
  auto log_unlock_failure = std::make_shared<bool>(false);
  // The handler can run when this function's locals are gone, so it holds the port and the id by
  // value. The flag is shared rather than copied because it is set later, in the view step; a
  // copied bool would stay false.
  ctx.on_failure([port = ctx.cleanup(), vm_id = p.vm_id,
                  logged = log_unlock_failure]() -> boost::asio::awaitable<void> {
    auto unlocked = co_await unlock(port, vm_id);
    if (!unlocked && *logged)
      NLOG_ERROR(kLogTarget, "vm-ratelimit-nic: unlock_vm failed on error path vm_id={}: {}", vm_id,
                 unlocked.error().text());
  });

  // An empty mbits is handed on as it is. The port is named together with its VM, and a database
  // failure becomes RatelimitNicUpdateFailed instead of the general database error.
  auto written = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return DispatcherError(VmError::RatelimitNicUpdateFailed(e.text())); },
      [&](db::Tx& tx) { return vmdb::update_port_ratelimit(tx, p.port_id, p.vm_id, mbits); },
      frame::TxMode::Connection);
  if (!written) co_return unexpected(std::move(written.error()));

  // A success return, so the failure handler is not there to release the lock and this branch does
  // it itself.
  if (access->vm_status <= 1) {
    // Applied at the VM's next start; the answer is at once. A failed unlock is left as it is.
    (void)co_await unlock(ctx.cleanup(), p.vm_id);
    NLOG_INFO(kLogTarget, "vm-ratelimit-nic: vm_id={} stopped, ratelimit set immediately", p.vm_id);
    co_return json{{"message", "Ratelimit has been set"}};
  }

  // Any database error in this step becomes RatelimitNicVmItemError; its text reaches the log only
  // for the VM's own row, not for ports or disks.
  auto view = co_await frame::method_tx(
      ctx.db, [&](const db::DbError&) { return DispatcherError(VmError::RatelimitNicVmItemError(p.vm_id)); },
      [&](db::Tx& tx) -> Result<power::AgentView, TxFailure> {
        auto row = vmdb::fetch_vm_get_v4_internal(tx, uid, p.vm_id, unrestricted);
        if (!row) {
          NLOG_ERROR(kLogTarget, "vm-ratelimit-nic: fetch_vm_get_v4_internal error: {}", row.error().text());
          return unexpected(DispatcherError(VmError::RatelimitNicVmItemError(p.vm_id)));
        }
        // An empty result is refused before the flag is set, so a failing unlock after it is still
        // ignored.
        if (!*row) return unexpected(DispatcherError(VmError::RatelimitNicVmItemError(p.vm_id)));
        *log_unlock_failure = true;
        auto ports = vmdb::fetch_vm_network_ports_internal(tx, p.vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        auto disks = vmdb::fetch_vm_disks_internal(tx, p.vm_id);
        if (!disks) return unexpected(std::move(disks.error()));
        // The three parts are moved into the view, the single source for the item and the pool
        // fields below.
        return power::AgentView{std::move(**row), std::move(*ports), std::move(*disks)};
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));

  // Taken from the access row, which was read before the lock, not from the view.
  const std::optional<std::int32_t> rhost = access->rhost;
  // The slot is certain to be there, since the checks refused a port without one.
  json params = {{"item", publish::build_ratelimit_agent_item(view->row, view->ports, view->disks, rhost)},
                 {"port_id", p.port_id},
                 {"ratelimit_mbits", mbits_json(mbits)},
                 {"slot", *access->slot},
                 {"vm_id", p.vm_id}};
  // Gets the pool's name beside rhost, so a VM without an rhost can still be given a node.
  auto node = co_await ctx.port<VmTargets>().pool_node(rhost, view->row.pool_name.value_or(""));
  if (!node) co_return unexpected(std::move(node.error()));
  // Only a VM with an rhost has its node named in the command; otherwise the node serves just to
  // address the message.
  if (rhost) params["node_id"] = *node;
  const std::string rpc_id = ctx.request.id.to_string();
  // params is moved into the body here, so the record below builds its own, smaller object without
  // item, slot or node_id.
  auto message = publish::vi_node_message(ctx.config(), *node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(params)));
  if (!message) co_return unexpected(std::move(message.error()));
  // Carries the same rpc_id as the message and the job record. One command goes to one node, hence
  // jobs_required 1 here and required 1 in the job.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = p.vm_id,
                      .params = json{{"port_id", p.port_id},
                                     {"ratelimit_mbits", mbits_json(mbits)},
                                     {"vm_id", p.vm_id}},
                      .jobs_required = 1,
                      .pool_guid = view->row.pool,
                      .pool_name = view->row.pool_name.value_or("")};
  // vm_locked states that the VM's lock is held for this request; it stays held after a successful
  // relay, when this function has already returned. A request without a reply address is stored
  // with an empty one.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .vm_id = p.vm_id,
                        .vm_locked = true};
  // The frame removes both records again when the store or the publish fails.
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) co_return sent;
  NLOG_INFO(kLogTarget, "vm-ratelimit-nic: rpc_id={} vm_id={} → relayed to node={}", rpc_id, p.vm_id, *node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmRatelimitNicRoute = frame::route<&vm_ratelimit_nic>("vm-ratelimit-nic", kLogTarget);

}  // namespace ndd::methods::vm
