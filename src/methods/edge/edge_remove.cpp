#include "methods/edge/edge_remove.hpp"

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/ports.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/removal.hpp"
#include "db/entities/vm/types.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "domain/edge/removal_context.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_vm_relay.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_remove";
// The admin status of a VM being removed.
constexpr std::int32_t kRemoving = 9;

DispatcherError db_error(std::string text) { return EdgeError::RemoveDbError(std::move(text)); }

struct Compensation {
  std::int32_t vm_id = 0;
  bool lock_taken = false;
  std::optional<std::int32_t> previous;
};

// What a failed removal puts back, each step by itself: the lock only when this request took it,
// the status only while it is still the removal's (a compare-and-set: a status written since
// stays).
boost::asio::awaitable<void> compensate(frame::CleanupPort port, Compensation c) {
  if (c.lock_taken) {
    auto unlocked = co_await port.db().with_connection([&](db::Tx& tx) { return vmdb::unlock_vm(tx, c.vm_id); });
    if (!unlocked)
      NLOG_ERROR(kLogTarget, "edge-remove: unlock_vm failed on error path vm_id={}: {}", c.vm_id,
                 unlocked.error().text());
  } else {
    NLOG_DEBUG(kLogTarget, "edge-remove: lock is held by another operation for vm_id={}, left as is", c.vm_id);
  }
  if (!c.previous) {
    NLOG_DEBUG(kLogTarget, "edge-remove: no prev admin status for vm_id={}, admin left as is", c.vm_id);
    co_return;
  }
  auto reverted = co_await port.db().with_connection(
      [&](db::Tx& tx) { return vmdb::revert_vm_admin_status(tx, c.vm_id, *c.previous, kRemoving); });
  if (!reverted)
    NLOG_ERROR(kLogTarget, "edge-remove: revert_vm_admin_status failed on error path vm_id={}: {}", c.vm_id,
               reverted.error().text());
}

}  // namespace

std::optional<std::string> EdgeRemoveParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_remove(frame::RouteContext& ctx, EdgeRemoveParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-remove: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  auto edge = co_await frame::method_tx(ctx.db, frame::text_as<&EdgeError::RemoveDbError>, [&](db::Tx& tx) {
    return db::entities::edge::fetch_edge_owner(tx, p.edge_id);
  }, frame::TxMode::Connection);
  if (!edge) co_return unexpected(std::move(edge.error()));
  if (!*edge) co_return unexpected(EdgeError::RemoveEdgeNotFound(p.edge_id));
  if (!edge_access_allowed(ctx.grants, (*edge)->owner, (*edge)->vdc_id))
    co_return unexpected(DispatcherError(error::AccessDenied{}));
  const std::int32_t vm_id = (*edge)->vm_id;

  auto status = co_await frame::method_tx(ctx.db, frame::text_as<&EdgeError::RemoveDbError>, [&](db::Tx& tx) {
    return vmdb::fetch_vm_admin_status(tx, vm_id);
  }, frame::TxMode::Connection);
  if (!status) co_return unexpected(std::move(status.error()));
  std::optional<std::int32_t> previous;
  if (*status && stores::contexts::is_saved_admin_status(**status)) previous = **status;
  const std::int32_t edges_vdc = ctx.cluster_options().edges_vdc.value_or(0);

  auto taken = co_await frame::method_tx(ctx.db, frame::text_as<&EdgeError::RemoveDbError>, [&](db::Tx& tx) {
    return vmdb::try_lock_vm(tx, vm_id);
  }, frame::TxMode::Connection);
  if (!taken) co_return unexpected(std::move(taken.error()));
  // Registered before anything else is awaited: every way out from here, a cancellation
  // included, puts back what this request changed and nothing else.
  ctx.on_failure([port = ctx.cleanup(), c = Compensation{vm_id, *taken, previous}]() { return compensate(port, c); });

  // A service VM (below the first user VM id) keeps its status. The agents' refusals put the
  // previous one back from the command's record.
  std::optional<std::string> saved;
  if (vm_id >= vmdb::kFirstUserVmId) {
    if (previous) saved = domain::edge::edge_removal_context(*previous);
    auto set = co_await frame::method_tx(ctx.db, frame::text_as<&EdgeError::RemoveDbError>, [&](db::Tx& tx) {
      return vmdb::set_vm_admin_status(tx, vm_id, kRemoving);
    });
    if (!set) co_return unexpected(std::move(set.error()));
  }
  co_return co_await relay_edge_vm_command(
      ctx,
      {.edge_id = p.edge_id,
       .vm_id = vm_id,
       .command = "vms-remove",
       .extra_params = {{"vdc_id", edges_vdc}},
       .item_in_record = true,
       .vm_locked = *taken,
       .vi_context = std::move(saved)},
      {.db = &db_error,
       .relay = [](std::string text) -> DispatcherError { return EdgeError::RemoveRelayFailed(std::move(text)); },
       .not_found = [edge_id = p.edge_id]() -> DispatcherError { return EdgeError::RemoveEdgeNotFound(edge_id); }});
}

const frame::RouteRow kEdgeRemoveRoute = frame::route<&edge_remove>("edge-remove", kLogTarget);

}  // namespace ndd::methods::edge
