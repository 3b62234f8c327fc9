// The dispatcher's consumers: one per queue it reads, each with its loop kind and entry, started
// together in one consumer attempt and supervised until one of them stops or a client reply
// cannot be published; then all are torn down and the caller starts the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "road/consumer_loops.hpp"
#include "amqp/message_context.hpp"
#include "background/migration_recovery.hpp"
#include "error/dispatcher_error.hpp"

namespace nivaro_rabbitmq {
class Channel;
}
namespace ndd::services {
struct Services;
}

namespace ndd::road {

using amqp::MessageContext;

// The request side's entries. process_request takes the context, the rpc_id (the correlation id,
// "unknown" without one), whether the broker delivered this request before, and the delivery's
// progress mark to set at its first write; it answers the client itself, and while the database
// is away its request waits, the delivery unacknowledged (the prefetch bounds how many wait).
struct CoreEntries {
  std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
      MessageContext, std::string rpc_id, bool redelivered, DeliveryProgress progress)>
      process_request;
  // The login consumer's entry.
  std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(MessageContext)> handle_auth_message;
};

// The agent areas' entries; one left empty logs each delivery at WARN and completes, so that the
// delivery is acknowledged. The reply areas built on the reply frame mark their delivery's
// progress once they hold the request's records.
struct CallbackEntries {
  ProgressDeliveryEntry handle_vi_reply;
  ProgressDeliveryEntry handle_san_reply;
  ProgressDeliveryEntry handle_net_reply;
  ProgressDeliveryEntry handle_stor_reply;
  ProgressDeliveryEntry handle_edge_reply;
  ProgressDeliveryEntry handle_ns_reply;
  DeliveryEntry handle_image_distr_event;
  // This instance's own distributor event queue (with DISPATCHER_INSTANCE).
  DeliveryEntry handle_image_distr_instance_event;
  DeliveryEntry handle_ns_timer;
  DeliveryEntry handle_vi_event;
  DeliveryEntry handle_ndmp_event;
  DeliveryEntry handle_console_event;
  DeliveryEntry handle_net_bootstrap;
  DeliveryEntry handle_stor_dispatch;
  DeliveryEntry handle_ns_event;
  DeliveryEntry handle_edge_bootstrap;
};

// The dispatch queue's entry: the context of the delivery handed to process_request.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_dispatch_delivery(const CoreEntries& entries,
                                                                                     nivaro_rabbitmq::Delivery delivery,
                                                                                     DeliveryProgress progress = {});
// The "request" span of a dispatch delivery: rpc_id, sync, vhost, remote, method, uid.
nivaro_observability::Span request_span(const nivaro_rabbitmq::Delivery& delivery);
// The "callback" span of a callback area's delivery: rpc_id (the correlation id, "unknown" without
// one; "timer" for the node-side timer, "event" for its events) and `callback`, the entry's name
// ("vi_reply", ...). None for a node-side or edge reply without a correlation id, which its entry
// drops.
nivaro_observability::Span callback_span(std::string_view callback, const nivaro_rabbitmq::Delivery& delivery);

// Closes one consumer's channel within `bound`; problems are only logged.
boost::asio::awaitable<void> close_consumer_channel(nivaro_rabbitmq::Channel& channel, std::string_view label,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(5));

// Runs consumer attempts for Dispatcher::run and keeps what an abandoned attempt still holds.
class ConsumerAttempts {
 public:
  struct Options {
    // Each acknowledged consumer's channel close is bounded by this.
    std::chrono::milliseconds close_bound{std::chrono::seconds(5)};
    // Where the consumers of the reply queues this instance's commands name run, and their
    // deliveries, so that the stop can let them go on while the requests in flight drain; none:
    // with the others.
    std::optional<ConsumerGroups> replies = std::nullopt;
  };

  ConsumerAttempts(std::shared_ptr<services::Services> services, CoreEntries core, CallbackEntries callbacks,
                   background::MigrationPipelines pipelines, ConsumerGroups groups, Options options);
  ConsumerAttempts(std::shared_ptr<services::Services> services, CoreEntries core, CallbackEntries callbacks,
                   background::MigrationPipelines pipelines, ConsumerGroups groups);
  ~ConsumerAttempts();
  ConsumerAttempts(const ConsumerAttempts&) = delete;
  ConsumerAttempts& operator=(const ConsumerAttempts&) = delete;

  // One attempt: the topology declared, the reply channel opened, every consumer started with its
  // loop, the active migrations resumed (in the first attempt of the process only), then
  // supervision until a loop ends or a reply publish fails, and the teardown. An error means the
  // start failed.
  boost::asio::awaitable<Result<void, error::DispatcherError>> run_consumer_attempt();

  // After an attempt was abandoned (shutdown): closes the acknowledged consumers' channels it
  // still holds, so what they have not acknowledged goes back to the broker now.
  boost::asio::awaitable<void> close_held_channels();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ndd::road
