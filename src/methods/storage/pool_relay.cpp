#include "methods/storage/pool_relay.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "dispatcher/agent_call.hpp"
#include "dispatcher/caller.hpp"
#include "amqp/message_context.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"
#include "stores/contexts/storage.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::storage {

using error::DispatcherError;

std::optional<std::string> node_id_failure(std::int32_t node_id) {
  if (node_id >= 1 && node_id <= 99) return std::nullopt;
  // The validator prints its bounds as floats.
  return fmt::format(R"(node_id: Validation error: range [{{"max": Number(99.0), "min": Number(1.0), "value": Number({})}}])",
                     node_id);
}

boost::asio::awaitable<dispatcher::MethodResult> relay_pool_query(dispatcher::RouteContext& ctx, std::int32_t node_id,
                                                                  const PoolRelayNames& names) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(names.log_target, "{}: uid={} nodeId={}", names.method, ctx.caller.uid, node_id);
  if (auto allowed = dispatcher::require_unrestricted(ctx, DispatcherError(error::AccessDenied{})); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto nodes = co_await zmq::query_node_status(ctx.config(), rpc_id);
  if (!nodes) co_return unexpected(DispatcherError(names.relay_failed(nodes.error().to_string())));
  if (std::ranges::none_of(*nodes, [&](const zmq::NodeStatus& node) { return node.id == node_id; }))
    co_return unexpected(DispatcherError(names.node_not_found()));

  const nlohmann::json forwarded = ctx.request.to_json();
  auto message = publish::build_storage_command(ctx.config(), node_id, rpc_id, forwarded);
  if (!message) co_return unexpected(DispatcherError(names.relay_failed(message.error().to_string())));
  const publish::AgentRequestMessage sent = *message;

  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(names.method),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .processed = 0,
                        .required = 1,
                        .errors = 0,
                        .internal = stores::pending::encode_context(
                            stores::contexts::StorageRelayContext{.restricted = false, .node_id = node_id})};
  auto relayed = co_await ctx.relay(std::move(job), {dispatcher::AgentPool::Storage, std::move(*message)});
  if (!relayed) {
    if (relayed.error().kind() == DispatcherError::Kind::AmqpError)
      co_return unexpected(DispatcherError(names.relay_failed(relayed.error().to_string())));
    co_return unexpected(std::move(relayed.error()));
  }
  publish::log_storage_command(sent, node_id, rpc_id, forwarded);
  NLOG_INFO(names.log_target, "{}: rpc_id={} → relayed", names.method, rpc_id);
  co_return relayed;
}

}  // namespace ndd::methods::storage
