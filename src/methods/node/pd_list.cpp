#include "methods/node/pd_list.hpp"

#include "core/types/cluster_options.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_list";

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

Result<PdListParams, error::DispatcherError> PdListParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdListParams>(request);
}

nlohmann::json pd_list_entry(const db::entities::storage::PdListRow& row) {
  return nlohmann::json{{"node_id", row.node_id},
                        {"enclosure_id", or_null(row.enclosure_id)},
                        {"enclosure_device", or_null(row.enclosure_device)},
                        {"device_index", row.device_index},
                        {"device", row.device},
                        {"model", row.model},
                        {"serial", row.serial},
                        {"size", row.size},
                        {"vdev_guid", or_null(row.vdev_guid)},
                        {"vdev_pool_guid", or_null(row.vdev_pool_guid)},
                        {"vdev_pool_name", or_null(row.vdev_pool_name)},
                        {"pool_name", or_null(row.pool_name)},
                        {"status", row.status},
                        {"lifecycle", or_null(row.lifecycle)},
                        {"online_in_cluster", row.online_in_cluster},
                        {"led_locate", row.led_locate.value_or(false) ? 1 : 0},
                        {"led_fault", row.led_fault.value_or(false) ? 1 : 0},
                        {"created", or_null(row.created)},
                        {"last_seen", or_null(row.last_seen)}};
}

boost::asio::awaitable<frame::MethodResult> pd_list(frame::RouteContext& ctx, PdListParams) {
  NLOG_DEBUG(kLogTarget, "pd-list: uid={}", ctx.caller.uid);
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdListFeatureDisabled());
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [](db::Tx& tx) { return db::entities::storage::list_physical_disks(tx); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  // A serial seen twice keeps its last row (the highest node id, then slot).
  nlohmann::json disks = nlohmann::json::object();
  for (const auto& row : *rows) disks[row.serial] = pd_list_entry(row);
  co_return disks;
}

const frame::RouteRow kPdListRoute = frame::route<&pd_list>("pd-list", kLogTarget);

}  // namespace ndd::methods::node
