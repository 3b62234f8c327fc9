/*
 * Answers with the VM snapshots the caller may see, as one JSON object nested by VM id and then by
 * snapshot guid, from a single database read.
 */
#include "methods/misc/snapshot_list.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/pool.hpp"
#include "domain/vm/snapshot_item.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::misc {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::misc::snapshot_list";

}  // namespace

boost::asio::awaitable<frame::MethodResult> snapshot_list(frame::RouteContext& ctx, SnapshotListParams) {
  NLOG_DEBUG(kLogTarget, "snapshot-list: uid={}", ctx.caller.uid);
  const std::int32_t uid = ctx.caller.uid;
  // A global grant lifts the restriction; otherwise the query narrows the rows by uid, and nothing
  // is filtered afterwards.
  const bool unrestricted = ctx.grants.is_global;
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::SnapshotListDbError>,
      [&](db::Tx& tx) { return db::entities::vm::fetch_snapshot_list(tx, uid, unrestricted); },
      frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    // The first row of a VM creates a null member here, made an object below; later rows add to
    // it, so the rows may come in any order. No rows give {}.
    nlohmann::json& vm = out[std::to_string(row.vm_id)];
    if (vm.is_null()) vm = nlohmann::json::object();
    vm[row.snapshot.guid] = domain::vm::snapshot_item(row.snapshot);
  }
  co_return out;
}

const frame::RouteRow kSnapshotListRoute = frame::route<&snapshot_list>("snapshot-list", kLogTarget);

}  // namespace ndd::methods::misc
