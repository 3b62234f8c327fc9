/*
 * Binds the node-side replies to the shared reply frame: a table maps job methods to flows, and
 * kArea holds the table with the settings the frame runs on. A delivery is first read into a
 * message, then checked for a correlation id, then handed to handle_reply, which does the rest.
 * The only state kept here is constant; whatever belongs to one reply lives in the coroutine
 * handling it.
 */
#include "callbacks/node/area.hpp"

#include <array>

#include "amqp/message_context.hpp"
#include "callbacks/node/handlers/config.hpp"
#include "callbacks/node/handlers/inventory.hpp"
#include "callbacks/node/handlers/pd.hpp"
#include "callbacks/node/handlers/software_inventory.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/consume.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::node {

using error::DispatcherError;
using nlohmann::json;
using nivaro_observability::Level;
using Outcome = Result<void, DispatcherError>;

namespace {

// The rows are matched on the pending job's method, not on anything the reply says of itself, so
// an agent cannot choose its flow by what it writes in the body.
constexpr std::array<RowKey, 1> kKeys{&job_method};

// One row per flow, first match wins; each family keeps its rows under its line.
constexpr std::array kFlows{
    // Physical-disk commands (every method beginning with "pd-").
    flow<&handlers::handle_pd_reply>("pd-*"),
    // Node configuration ("node-config-get", "node-config-set").
    flow<&handlers::handle_node_config_reply>("node-config-get"),
    flow<&handlers::handle_node_config_reply>("node-config-set"),
    // Software inventories ("node-software-inventory", "soft-inventory").
    flow<&handlers::handle_software_inventory_reply>("node-software-inventory"),
    flow<&handlers::handle_software_inventory_reply>("soft-inventory"),
    // Node inventory ("node-inventory").
    flow<&handlers::handle_node_inventory_reply>("node-inventory"),
};

// Without a job there is no method to log, so the line is left out. The hostname is dereferenced
// unchecked: whoever calls this with a job must have set it.
void log_route(const AgentReply& in) {
  if (in.job == nullptr) return;
  NLOG_DEBUG(kLogTarget, "NS_REPLY: method={} hostname={}", in.job->method, *in.hostname);
  NLOG_TRACE(kLogTarget, "NS_REPLY method={} body: {}", in.job->method, publish::masked_body(in.body));
}

}  // namespace

// The `missing` and `unmatched` rows have an empty method because they are fallbacks for a reply
// without a job and for a method without a row, not entries of the table. The table and the keys
// are constants of static lifetime, so a copy of the area may go on referring to them.
const ReplyArea kArea{
    .tag = handlers::kReplyTag,
    .log_target = kLogTarget,
    .completion_log_target = handlers::kHandlersLogTarget,
    .missing_job_context = kMissingJobContext,
    .flows = kFlows,
    .keys = kKeys,
    .needs = Needs::Job,
    .missing = flow<&keep_as_orphan>("").orphan(kMissingJobContext),
    .unmatched = flow<&to_waiting_method>("").noting(Level::Debug, "NS_REPLY: unknown method={}"),
    .record = AreaRecord::NodeSide,
    .senders = Senders::Nodes,
    .host_header = "hostname",
    .refusal_log_target = handlers::kHandlersLogTarget,
    .log_body_len = false,
    .trace = ReplyArea::Trace::None,
    .bad_body_is_error = false,
    .notify_after_failure = false,
    .removal_failures_logged = true,
    .log_route = &log_route,
    .publish = &handlers::publish_ns_text,
    .method_area = {.log_target = handlers::kHandlersLogTarget,
                    .db_error = [](std::string text) { return DispatcherError::DatabaseError(std::move(text)); }},
};

// A reply without a correlation id ends as a success after its log line, since there is no rpc_id
// to look anything up by. `message` is a reference, so the caller must keep it alive until the
// coroutine has finished.
boost::asio::awaitable<Outcome> handle_ns_reply(const ReplyAreaContext& ctx, const amqp::MessageContext& message,
                                                road::DeliveryProgress progress, std::span<const FlowRow> flows) {
  if (!message.correlation_id) {
    NLOG_ERROR(kLogTarget, "NS_REPLY: request without correlation_id");
    co_return Outcome{};
  }
  // The shared area is const, so the caller's table goes into a copy. The copy sits in this
  // coroutine's frame and outlives the awaited handle_reply.
  ReplyArea area = kArea;
  area.flows = flows;
  // The header name read here is also the `host_header` of kArea, so a rename has to reach both.
  co_return co_await handle_reply(area, ctx,
                                  ReplyMessage{.rpc_id = *message.correlation_id,
                                               .body = message.body,
                                               .user_id = message.user_id,
                                               .hostname = message.header_text("hostname")},
                                  std::move(progress));
}

boost::asio::awaitable<Outcome> handle_ns_reply_delivery(const ReplyAreaContext& ctx,
                                                         const nivaro_rabbitmq::Delivery& delivery,
                                                         road::DeliveryProgress progress) {
  // The message must be a local of this coroutine: handle_ns_reply takes it by reference, and
  // awaiting it here, rather than returning its awaitable, keeps the message alive until it is
  // done.
  const auto message = amqp::MessageContext::from_delivery(delivery.properties, delivery.deliver, delivery.body);
  co_return co_await handle_ns_reply(ctx, message, std::move(progress));
}

}  // namespace ndd::callbacks::node
