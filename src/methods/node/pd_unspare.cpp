#include "methods/node/pd_unspare.hpp"

#include <utility>

#include <nlohmann/json.hpp>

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

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_unspare";

}  // namespace

std::optional<std::string> PdUnspareParams::validate() const { return node_id_failure(node_id); }

Result<PdUnspareParams, error::DispatcherError> PdUnspareParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdUnspareParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_unspare(frame::RouteContext& ctx, PdUnspareParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-unspare: uid={} node_id={} path={}", ctx.caller.uid, params.node_id, params.path);
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdUnspareFeatureDisabled());
  if (!is_disk_path(params.path)) co_return unexpected(error::NodeError::PdUnspareBadPath());

  auto spare = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return disk_and_spare_role(tx, params.node_id, params.path); }, frame::TxMode::Connection);
  if (!spare) co_return unexpected(std::move(spare.error()));
  if (spare->disk && spare->spare_id && spare->disk->lifecycle && *spare->disk->lifecycle != *spare->spare_id)
    co_return unexpected(error::NodeError::PdUnspareNotSpare());

  const std::string resource = disk_guard_resource(params.path);
  co_return co_await relay_guarded_disk_command(
      ctx, resource,
      DiskCommand{.agent_method = "disk-unspare",
                  .command_params = nlohmann::json{{"path", params.path}},
                  .record_params = nlohmann::json{{"node_id", params.node_id}, {"path", params.path}, {"resource", resource}},
                  .node_id = params.node_id,
                  .relayed_line = fmt::format("pd-unspare: rpc_id={} node_id={} path={} → relayed", rpc_id,
                                              params.node_id, params.path)});
}

const frame::RouteRow kPdUnspareRoute = frame::route<&pd_unspare>("pd-unspare", kLogTarget);

}  // namespace ndd::methods::node
