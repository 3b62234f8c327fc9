/*
 * Lists one VM's snapshots through a single database read and turns the rows into JSON. The
 * caller's uid and global flag go into the query itself, so scope is applied there and not on the
 * rows that come back. The handler picks the result's shape once, from whether `objective` is set,
 * and both shapes hold the same snapshot_item values.
 */
#include "methods/vm/vm_snapshot_list.hpp"

#include <string_view>

#include "auth/grants.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/pool.hpp"
#include "domain/vm/snapshot_item.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_snapshot_list";

}  // namespace

std::optional<std::string> VmSnapshotListParams::validate() const {
  if (vm_id < 1) return params::range_failure("vm_id", 1, vm_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vm_snapshot_list(frame::RouteContext& ctx, VmSnapshotListParams p) {
  NLOG_DEBUG(kLogTarget, "vm-snapshot-list: uid={}, vm_id={}", ctx.caller.uid, p.vm_id);
  const bool objective = p.objective.has_value();
  if (objective) NLOG_DEBUG(kLogTarget, "Using objective model");
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // The lambda captures by reference; uid, p and unrestricted live in the coroutine frame, so they
  // stay valid while the read is awaited.
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::SnapshotListDbError>,
      [&](db::Tx& tx) { return db::entities::vm::fetch_vm_snapshots(tx, uid, p.vm_id, unrestricted); },
      frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  // Chosen before the loop so that no rows still gives {} or [], not null. The object form sorts
  // its members by guid, so the rows' order survives only in the array.
  nlohmann::json out = objective ? nlohmann::json::object() : nlohmann::json::array();
  for (const auto& row : *rows) {
    if (objective)
      out[row.guid] = domain::vm::snapshot_item(row);
    else
      out.push_back(domain::vm::snapshot_item(row));
  }
  co_return out;
}

const frame::RouteRow kVmSnapshotListRoute = frame::route<&vm_snapshot_list>("vm-snapshot-list", kLogTarget);

}  // namespace ndd::methods::vm
