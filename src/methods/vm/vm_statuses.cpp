/*
 * Reads the whole status table in one query and answers it as a single JSON object. The uid is
 * only logged and takes no part in the query.
 */
#include "methods/vm/vm_statuses.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_statuses";

constexpr std::string_view kStatuses = "SELECT id, name FROM vm.status";

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_statuses(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "vm-statuses: uid={}", ctx.caller.uid);
  // A read failure reaches the client as StatusesDbError, built from the database's text.
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::StatusesDbError>,
      [](db::Tx& tx) { return db::entities::read_all<db::entities::IdNameRow>(tx, kStatuses); },
      frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // A map keyed by the id's text: the writer orders members by key bytes ("10" before "3").
  nlohmann::json out = nlohmann::json::object();
  // JSON member names are strings, so id 3 becomes "3"; should an id repeat, the later row's name
  // would win.
  for (const auto& row : *rows) out[std::to_string(row.id)] = row.name;
  co_return out;
}

// The params type is named here because the handler takes only the context, leaving no second
// argument to show it.
const frame::RouteRow kVmStatusesRoute = frame::route<&vm_statuses, VmStatusesParams>("vm-statuses", kLogTarget);

}  // namespace ndd::methods::vm
