/*
 * Relays a "disk-info" question about one disk to the agent of its node. Parameters are parsed and
 * range-checked first; the handler then tests the feature switch and the shape of the path before
 * relay_disk_command stores the records and publishes. The agent's answer does not pass through
 * this handler, which ends once the command is relayed.
 */
#include "methods/node/pd_info.hpp"

#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_info";
}

std::optional<std::string> PdInfoParams::validate() const { return node_id_failure(node_id); }

Result<PdInfoParams, error::DispatcherError> PdInfoParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdInfoParams>(request);
}

boost::asio::awaitable<frame::MethodResult> pd_info(frame::RouteContext& ctx, PdInfoParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-info: uid={} node_id={} path={}", ctx.caller.uid, params.node_id, params.path);
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdInfoFeatureDisabled());
  // Tested here and not in validate(), so a malformed path gets this method's own error. The path
  // goes to the agent exactly as given, including a ".nop" suffix.
  if (!is_disk_path(params.path)) co_return unexpected(error::NodeError::PdInfoBadPath());
  // With record_uid false the job carries no user id. The relayed line is formatted up front but
  // logged only if the relay succeeds.
  co_return co_await relay_disk_command(
      ctx,
      DiskCommand{.agent_method = "disk-info",
                  .command_params = nlohmann::json{{"path", params.path}},
                  .record_params = nlohmann::json{{"node_id", params.node_id}, {"path", params.path}},
                  .node_id = params.node_id,
                  .record_uid = false,
                  .relayed_line = fmt::format("pd-info: rpc_id={} node_id={} path={} → relayed", rpc_id,
                                              params.node_id, params.path)},
      nullptr);
}

const frame::RouteRow kPdInfoRoute = frame::route<&pd_info>("pd-info", kLogTarget);

}  // namespace ndd::methods::node
