#include "methods/node/node_config.hpp"

#include "amqp/message_context.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/node/config_catalog.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/node/nodeside_request.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"

namespace ndd::methods::node {

namespace node_db = db::entities::node;
using nlohmann::json;

std::optional<std::string> NodeConfigParams::validate() const {
  std::string failures;
  if (class_id < 1) failures = params::range_failure("class", 1, class_id);
  if (node_id && *node_id < 1) failures += (failures.empty() ? "" : "\n") + params::range_failure("node_id", 1, *node_id);
  if (failures.empty()) return std::nullopt;
  return failures;
}

boost::asio::awaitable<frame::MethodResult> relay_node_config(frame::RouteContext& ctx,
                                                                   NodeConfigParams params, OidCheck mode) {
  const std::string_view method = ctx.method();
  const std::string_view log_target = ctx.log_target();
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(log_target, "{}: uid={} class={}", method, ctx.caller.uid, params.class_id);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().node_config_management == 0)
    co_return std::unexpected(error::NodeError::ConfigFeatureDisabled());

  auto catalogue = co_await frame::method_tx(
      ctx.db, [&](const db::DbError&) -> error::DispatcherError { return error::NodeError::ConfigMapFetchError(); },
      [](db::Tx& tx) { return node_db::fetch_node_config_catalog(tx); }, frame::TxMode::Connection);
  if (!catalogue) co_return std::unexpected(std::move(catalogue.error()));
  const auto index = node_db::build_config_catalog_index(*catalogue);
  auto checked = check_config_oids(params.oid, index, params.class_id, mode);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  json command_params{{"class", params.class_id},
                      {"file", checked->file ? json(*checked->file) : json(nullptr)},
                      {"oid", std::move(checked->oid)}};
  NodesideRequest request{.method = std::string(method),
                          .params = json{{"class", params.class_id}},
                          .response = json{{"result", {{"data", json::object()}}}},
                          .body = publish::agent_request_body(rpc_id, method, std::move(command_params)),
                          .single_node = params.node_id};
  co_return co_await relay_nodeside_request(ctx, std::move(request), params.node_id, error::NodeError::ConfigZmqError(),
                                            method, json::object());
}

}  // namespace ndd::methods::node
