/*
 * Decides whether an edge router can take a command now, and sends one to it. The state check
 * works on port rows the caller has already read and touches no database. The relay strips the
 * credentials, builds the message, and then hands the job and the message together to ctx.relay.
 * The two functions do not call each other, so a method that needs the state check has to run it
 * before relaying.
 */
#include "methods/edge/edge_router_command.hpp"

#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "db/entities/edge/ports.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/edge.hpp"
#include "publish/log_body.hpp"
#include "stores/job.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;

namespace {

constexpr std::int32_t kRunning = 3;
constexpr std::int16_t kStarted = 100;
// The publisher's words for an edge command that cannot go out ({1}: the client's text).
constexpr publish::PublishTexts kEdgeCommandTexts{"Failed to get Edge channel: {}", "Failed to publish to Edge: {1}"};

}  // namespace

// The order of the tests picks the answer when several fail: a router that is not running says so
// even if its progress is also short. For the time stamps, oper_ts 200 with deploy_ts 150 is
// refused, while equal stamps pass, as do two absent ones (0 against 0).
std::optional<DispatcherError> edge_state_refusal(const std::vector<db::entities::edge::EdgePortRow>& ports,
                                                  const EdgeStateErrors& errors) {
  if (ports.empty()) return errors.get_failed();
  const auto& first = ports.front();
  if (first.oper_status != kRunning) return errors.not_running();
  if (first.oper_progress != kStarted) return errors.in_progress();
  // A start or restart after the last confirmed deployment: the router has not got its rules back.
  if (first.oper_ts.value_or(0) > first.deploy_ts.value_or(0)) return errors.bootstrap_not_completed();
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> relay_edge_router_command(frame::RouteContext& ctx,
                                                                      const std::string& edge_id, nlohmann::json command,
                                                                      DispatcherError (*relay_failed)(std::string)) {
  const std::string rpc_id = ctx.request.id.to_string();
  // Must come before the logging and the message build, so that the client's `auth` reaches
  // neither. `command` is held by value, so the caller's own copy keeps it.
  if (auto params = command.find("params"); params != command.end() && params->is_object()) params->erase("auth");
  NLOG_DEBUG(publish::kEdgeLogTarget, "EDGE_CTRL request rpc_id={} edge_id={}", rpc_id, edge_id);
  NLOG_TRACE(publish::kEdgeLogTarget, "EDGE_CTRL rpc_id={} method={} body: {}", rpc_id, publish::body_method(command),
             publish::masked_body(command));
  // Built before the job is handed over: a message that cannot be built returns here and leaves no
  // job behind.
  auto message = publish::build_edge_command_message(
      rpc_id, amqp::reply_queue(ctx.config(), amqp::ReplyPool::Edge), edge_id, command);
  if (!message) co_return unexpected(relay_failed(message.error().to_string()));
  // The job carries the same rpc_id as the message, which ties the edge's reply to this request.
  // An absent reply_to is stored as empty text.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .edge_id = edge_id,
                        .uid = ctx.caller.uid};
  auto sent = co_await ctx.relay(
      frame::Pending{std::move(job)},
      frame::AgentCommand{.pool = frame::AgentPool::Edge, .message = std::move(*message), .texts = kEdgeCommandTexts});
  // A publish failure alone is reworded as the method's own error; others, such as a job that
  // could not be stored, pass through unchanged.
  if (!sent && sent.error().kind() == DispatcherError::Kind::AmqpError)
    co_return unexpected(relay_failed(sent.error().to_string()));
  co_return sent;
}

}  // namespace ndd::methods::edge
