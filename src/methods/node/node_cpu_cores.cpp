/*
 * Answers with processor cores grouped by node. The handler checks the caller, then the feature
 * option, and only then reads rows through method_tx, so a refused call costs no database read.
 * The flat rows are folded into one object keyed by node id.
 */
#include "methods/node/node_cpu_cores.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "db/entities/node/node_views.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_cpu_cores";
}  // namespace

boost::asio::awaitable<frame::MethodResult> node_cpu_cores(frame::RouteContext& ctx,
                                                                NodeCpuCoresParams params) {
  NLOG_DEBUG(kLogTarget, "node-cpu-cores: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().hardware_inventory == 0)
    co_return std::unexpected(error::NodeError::NodeCpuCoresFeatureDisabled());

  // The lambda borrows `params` by reference, which holds because the coroutine frame keeps it
  // alive until this co_await ends.
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return db::entities::node::fetch_current_node_cores(tx, params.node_id); },
      frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    // A new key starts as null, so a node's first row makes the array and later rows append in
    // query order: cores 0 and 1 of node 3 give "3" two elements.
    auto& cores = out[std::to_string(row.node_id)];
    if (cores.is_null()) cores = nlohmann::json::array();
    cores.push_back({{"core_id", row.core_id}, {"numa_domain", row.numa_domain}, {"utilization", row.utilization}});
  }
  co_return out;
}

const frame::RouteRow kNodeCpuCoresRoute = frame::route<&node_cpu_cores>("node-cpu-cores", kLogTarget);

}  // namespace ndd::methods::node
