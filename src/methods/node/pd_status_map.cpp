#include "methods/node/pd_status_map.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "db/entities/storage/physical_disk.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_status_map";
}

Result<PdStatusMapParams, error::DispatcherError> PdStatusMapParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdStatusMapParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_status_map(frame::RouteContext& ctx, PdStatusMapParams) {
  NLOG_DEBUG(kLogTarget, "pd-status-map: uid={}", ctx.caller.uid);
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [](db::Tx& tx) { return db::entities::storage::fetch_disk_status_map(tx); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  if (rows->empty()) co_return unexpected(error::NodeError::PdStatusMapError());
  nlohmann::json names = nlohmann::json::object();
  for (const auto& row : *rows) names[std::to_string(row.id)] = row.name;
  co_return names;
}

const frame::RouteRow kPdStatusMapRoute = frame::route<&pd_status_map>("pd-status-map", kLogTarget);

}  // namespace ndd::methods::node
