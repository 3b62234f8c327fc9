/*
 * Builds one storage agent command, pairs it with a job record and passes both to the context's
 * relay in a single call. The message is built first, so a build failure ends the request before a
 * job is handed over. Build failures and AMQP errors are both worded by the caller's relay_failed
 * function, while other relay errors keep their own kind.
 */
#include "methods/storage/storage_relay.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "frame/agent_call.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"

namespace ndd::methods::storage {

using error::DispatcherError;

boost::asio::awaitable<frame::MethodResult> relay_storage_command(frame::RouteContext& ctx,
                                                                       const nlohmann::json& forwarded,
                                                                       StorageRelay relay) {
  const std::string rpc_id = ctx.request.id.to_string();
  auto message = publish::build_storage_command(ctx.config(), relay.node_id, rpc_id, forwarded);
  if (!message) co_return unexpected(DispatcherError(relay.relay_failed(message.error().to_string())));
  // Copied because the original is moved into the command below, and the log call after the relay
  // still needs the message.
  const publish::AgentRequestMessage sent = *message;

  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .processed = 0,
                        .required = 1,
                        .errors = 0,
                        .internal = stores::pending::encode_context(relay.context)};
  frame::AgentCommand command{frame::AgentPool::Storage, std::move(*message)};
  // Only one arm of the conditional runs, so job is moved exactly once.
  auto records = relay.vi ? frame::Pending{std::move(job), std::move(*relay.vi)} : frame::Pending{std::move(job)};
  auto relayed = co_await ctx.relay(std::move(records), std::move(command));
  if (!relayed) {
    if (relayed.error().kind() == DispatcherError::Kind::AmqpError)
      co_return unexpected(DispatcherError(relay.relay_failed(relayed.error().to_string())));
    co_return unexpected(std::move(relayed.error()));
  }
  publish::log_storage_command(sent, relay.node_id, rpc_id, forwarded);
  NLOG_INFO(ctx.log_target(), "{}: rpc_id={} → relayed", ctx.method(), rpc_id);
  co_return relayed;
}

}  // namespace ndd::methods::storage
