/*
 * Answers with the link aggregations as a nested JSON tree built from flat database rows. The
 * method checks the caller, then the feature, reads the rows through the node filter and passes
 * them to portgroup_tree, which does no I/O of its own. Each row stands for one member port and
 * repeats its group's data, so the tree builder folds rows of one group together.
 */
#include "methods/node/portgroup_list.hpp"

#include <string>
#include <string_view>

#include "core/types/cluster_options.hpp"
#include "db/entities/node/node_views.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::portgroup_list";

// The test is on presence: an optional that holds false or 0 is written as that value, and only an
// empty one becomes null.
nlohmann::json or_null(const auto& value) {
  if (value) return *value;
  return nullptr;
}

}  // namespace

nlohmann::json portgroup_tree(std::span<const db::entities::node::PortgroupListRow> rows) {
  // Starting from an object makes an empty row set answer {} instead of null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : rows) {
    // Indexing creates the missing levels, and a new group starts as null, which marks its first
    // row. Rows (1, lagg0, ix0) and (1, lagg0, ix1) give one group "lagg0" under "1" with two
    // ports. The node id is turned into text because JSON object keys are texts; an integer index
    // would address an array.
    auto& group = out[std::to_string(row.node_id)][row.lagg_name];
    if (group.is_null()) {
      group = nlohmann::json{{"node_id", row.node_id},
                             {"portgroup_name", row.lagg_name},
                             {"portgroup_mac", row.lagg_mac},
                             {"portgroup_status", row.lagg_status},
                             {"portgroup_hash", or_null(row.lagghash)},
                             {"portgroup_proto", or_null(row.laggproto)},
                             {"portgroup_last_seen", row.lagg_last_seen},
                             {"ports", nlohmann::json::object()}};
    }
    // The physical link's time is the port's last sighting; the member row's, its flags' change.
    group["ports"][row.lagg_port_name] = nlohmann::json{{"port_name", row.lagg_port_name},
                                                        {"port_flag_active", or_null(row.flag_active)},
                                                        {"port_flag_collecting", or_null(row.flag_collecting)},
                                                        {"port_flag_distributing", or_null(row.flag_distributing)},
                                                        {"port_status", row.link_status},
                                                        {"port_media", or_null(row.link_media)},
                                                        {"port_last_seen", row.link_last_seen},
                                                        {"port_flags_change_TS", row.port_last_seen}};
  }
  return out;
}

boost::asio::awaitable<frame::MethodResult> portgroup_list(frame::RouteContext& ctx,
                                                                PortgroupListParams params) {
  NLOG_DEBUG(kLogTarget, "portgroup-list: uid={}", ctx.caller.uid);
  // Comes before the feature test, so a restricted caller gets the same refusal whether the
  // feature is on or off.
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().network_ports_management == 0)
    co_return std::unexpected(error::NodeError::PortgroupListFeatureDisabled());

  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return db::entities::node::fetch_portgroup_rows(tx, params.node_id); },
      frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return portgroup_tree(*rows);
}

const frame::RouteRow kPortgroupListRoute = frame::route<&portgroup_list>("portgroup-list", kLogTarget);

}  // namespace ndd::methods::node
