/*
 * Publishes VM commands to exchange "VM_xchange", either to the queue of one node or to a list of
 * queues in turn. publish_to_vi_node_queue sends a given body to one node, and vi_node_message
 * builds such a command without sending it. publish_to_vi_queue is the fan-out: it has
 * build_vi_queue_request make a body for each queue it tries, and reports how many were sent and
 * which were not. collect_online_node_ids_unsigned and vi_node_queue supply node ids and queue
 * names.
 */
#include "publish/vm.hpp"

#include <optional>

#include "publish/log_body.hpp"
#include "amqp/ranges.hpp"
#include "amqp/reply_queues.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "services/services.hpp"
#include "zmq/messages.hpp"

namespace ndd::publish {

namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;
using nlohmann::json;

namespace {

constexpr std::string_view kExchange = "VM_xchange";
// The trailing z belongs to the prefix that build_vi_queue_request strips.
constexpr std::string_view kPoolQueueStem = "v4_pool_z";

// fmt::runtime skips the compile-time check of the format text, so a placeholder in kViNodeTexts
// that does not fit the argument would throw only when a channel fails.
DispatcherError no_channel(const rmq::AmqpClientError& e) {
  return DispatcherError::AmqpError(fmt::format(fmt::runtime(kViNodeTexts.no_channel), e));
}

// A failure that says nothing of the fan-out's other queues: no queue took this one command, or
// the broker refused it. Anything else (channel, connection, deadline) would fail them all.
bool concerns_one_command(const PublishFailure& f) {
  // The step is tested too: the same error kind at the channel step still counts as a failure for
  // all queues.
  return f.step == PublishFailure::Step::Publish && (f.error.kind == rmq::AmqpErrorKind::MessageReturned ||
                                                     f.error.kind == rmq::AmqpErrorKind::MessageNacked);
}

}  // namespace

// The caller names the reply queue here, whereas vi_node_message takes it from the config. No
// extra headers are passed; the rpc_id goes to agent_properties alone. The log lines follow a
// successful publish.
boost::asio::awaitable<Result<void, DispatcherError>> publish_to_vi_node_queue(const services::Services& services,
                                                                              std::string rpc_id, std::string reply_to,
                                                                              const json& body, std::int32_t node_id,
                                                                              Deadline deadline) {
  auto node = node_number(node_id, "Failed to publish vm-set to v4_VI node queue");
  if (!node) co_return unexpected(std::move(node.error()));
  const std::string routing_key = vi_node_queue(static_cast<std::uint32_t>(*node));
  auto text = serialize_body(body);
  if (!text) co_return unexpected(std::move(text.error()));

  auto sent = co_await publish_agent_command(
      services.amqp.vm,
      {std::string(kExchange), routing_key, agent_properties(reply_to, rpc_id, std::nullopt), std::move(*text)},
      deadline);
  if (!sent) co_return unexpected(publish_error(kViNodeTexts, routing_key, sent.error()));
  // One tag for every method: the lines are found by the rpc_id.
  NLOG_DEBUG(kVmLogTarget, "VM_SET_PUBLISH_NODE: rpc_id={} node_id={} queue={} reply_to={}", rpc_id, node_id,
             routing_key, reply_to);
  NLOG_TRACE(kVmLogTarget, "VM_SET_PUBLISH_NODE rpc_id={} method={} body: {}", rpc_id, body_method(body),
             masked_body(body));
  co_return Result<void, DispatcherError>{};
}

// Uses the same exchange, node check and queue name as publish_to_vi_node_queue, so both reach the
// same queue. Sending and logging are left to the caller.
Result<AgentRequestMessage, DispatcherError> vi_node_message(const config::Config& config, std::int32_t node_id,
                                                            std::string rpc_id, const json& body) {
  auto node = node_number(node_id, "Failed to publish vm-set to v4_VI node queue");
  if (!node) return unexpected(std::move(node.error()));
  auto text = serialize_body(body);
  if (!text) return unexpected(std::move(text.error()));
  return AgentRequestMessage{std::string(kExchange), vi_node_queue(static_cast<std::uint32_t>(*node)),
                             agent_properties(amqp::reply_queue(config, amqp::ReplyPool::Vm), std::move(rpc_id),
                                              std::nullopt),
                             std::move(*text)};
}

// Queues are tried one after another. On return, sent plus the size of unsent equals the number of
// queues given. For queues A, B, C where B's command is returned by the broker, C is still tried:
// the result is an error with sent 2 and unsent {B}. If B fails for want of a channel, C is not
// tried: sent 1 and unsent {B, C}.
boost::asio::awaitable<Result<std::uint32_t, ViFanOutError>> publish_to_vi_queue(
    const services::Services& services, std::string rpc_id, std::string reply_to, std::string method,
    std::vector<std::string> queues, bool pool_agnostic, Deadline deadline) {
  if (queues.empty()) {
    // Nothing to send, but a pool that cannot lend a channel is reported as it would be otherwise.
    auto channel = co_await rmq::RabbitPools::get_channel(services.amqp.vm);
    if (!channel) co_return unexpected(ViFanOutError{0, no_channel(channel.error()), {}});
    (void)co_await channel->close();
    co_return 0u;
  }
  // One bound for the whole fan-out, not one per command.
  const Deadline until = deadline ? deadline : Deadline(Clock::now() + kDefaultPublishBound);

  std::uint32_t sent = 0;
  std::optional<DispatcherError> first_failure;
  std::vector<std::string> unsent;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const std::string& queue = queues[i];
    // Built anew in each round, since pool_name is taken from the queue name.
    const json body = build_vi_queue_request(rpc_id, method, queue, pool_agnostic);
    auto text = serialize_body(body);
    // Stays false when the body cannot be serialized, so the loop goes on to the next queue.
    bool stop = false;
    std::optional<DispatcherError> failure;
    if (!text) {
      failure = std::move(text.error());  // a name that is no UTF-8 text spoils this body only
    } else {
      auto r = co_await publish_agent_command(
          services.amqp.vm,
          {std::string(kExchange), queue, agent_properties(reply_to, rpc_id, std::nullopt), std::move(*text)}, until);
      if (!r) {
        stop = !concerns_one_command(r.error());
        failure = r.error().step == PublishFailure::Step::Channel
                      ? no_channel(r.error().error)
                      : DispatcherError::AmqpError(
                            fmt::format("Failed to publish to v4_VI queue {}: {}", queue, r.error().error));
      }
    }
    if (failure) {
      NLOG_WARN(kVmLogTarget, "VI_PUBLISH: rpc_id={} method={} queue={} not sent: {}", rpc_id, method, queue,
                failure->to_string());
      // Later failures are logged but not returned. The move must stay below the warning, which
      // still reads failure.
      if (!first_failure) first_failure = std::move(failure);
      if (stop) {
        // Starts at i, so the queue that just failed is included: a stop at index 1 of 3 adds the
        // queues at 1 and 2.
        unsent.insert(unsent.end(), queues.begin() + static_cast<std::ptrdiff_t>(i), queues.end());
        break;
      }
      unsent.push_back(queue);
      continue;
    }
    NLOG_DEBUG(kVmLogTarget, "VI_PUBLISH: rpc_id={} method={} queue={} reply_to={}", rpc_id, method, queue, reply_to);
    NLOG_TRACE(kVmLogTarget, "VI_PUBLISH rpc_id={} method={} body: {}", rpc_id, method, masked_body(body));
    ++sent;
  }
  // A partly successful fan-out is an error too; the caller must read the count and the unsent
  // list before sending again, or some queues get the command twice.
  if (first_failure) co_return unexpected(ViFanOutError{sent, std::move(*first_failure), std::move(unsent)});
  co_return sent;
}

json build_vi_queue_request(std::string_view rpc_id, std::string_view method, std::string_view queue,
                            bool pool_agnostic) {
  json params = json::object();
  // Queue "v4_pool_zfast" gives pool_name "fast"; a name without the stem is used whole. For a
  // pool-agnostic request params stays an empty object. Only the local view is shortened, not the
  // caller's string.
  if (!pool_agnostic) {
    if (queue.starts_with(kPoolQueueStem)) queue.remove_prefix(kPoolQueueStem.size());
    params["pool_name"] = std::string(queue);
  }
  return agent_request_body(rpc_id, method, std::move(params));
}

// Keeps the order of nodes. The test for id 1 or more comes before the cast, where a negative id
// would wrap to a huge number: -1 would become 4294967295.
std::vector<std::uint32_t> collect_online_node_ids_unsigned(const std::vector<zmq::NodeStatus>& nodes) {
  std::vector<std::uint32_t> ids;
  for (const auto& n : nodes)
    if (n.enabled && n.state == "ONLINE" && n.id >= 1) ids.push_back(static_cast<std::uint32_t>(n.id));
  return ids;
}

// The one place that forms a node's queue name; both node functions above depend on it to agree.
std::string vi_node_queue(std::uint32_t node_id) { return amqp::numbered_name("node_", node_id); }

}  // namespace ndd::publish
