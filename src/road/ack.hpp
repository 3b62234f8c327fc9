// The acknowledgement of a delivery taken with manual acknowledgement: one ack or one nack per
// delivery, never both, never several at once. A delivery goes back to its queue only while
// nothing was done with it yet: the frames mark a delivery's progress at their first write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "road/delivery_progress.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_rabbitmq/consume.hpp"

namespace ndd::road {

// What acknowledging a delivery needs of it.
struct AckGuard {
  // The consumer's label, named in every line.
  std::string_view kind;
  // Null when the delivery came without one: treated as a closed channel.
  std::shared_ptr<nivaro_rabbitmq::detail::ChannelCore> channel;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;

  static AckGuard of(std::string_view kind, const nivaro_rabbitmq::Delivery& delivery);
};

// basic.ack of this delivery alone. A closed channel: WARN "Skipped ack/nack for {} message
// (delivery_tag={}): channel already closed, broker will redeliver"; another failure: ERROR
// "Failed to ack {} message (delivery_tag={}): {}". Never followed by a nack.
boost::asio::awaitable<void> ack_delivery(const AckGuard& guard);
// basic.nack of this delivery alone: WARN "{} message returned to broker (delivery_tag={},
// requeue={})", the same closed-channel WARN, or ERROR "Failed to nack {} message (delivery_tag={}): {}".
boost::asio::awaitable<void> nack_delivery(const AckGuard& guard, bool requeue);

// An entry that takes one delivery with its progress mark.
using ProgressDeliveryEntry = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    nivaro_rabbitmq::Delivery, DeliveryProgress)>;

// Runs one delivery and acknowledges it: acked after the entry, also when it failed ("Failed to
// process {} message: {}"); a first delivery whose entry failed with Unprocessed is requeued once.
// When the entry ends by an exception or cancellation, the delivery is returned: requeued only
// when it is a first delivery and the entry never marked progress, dropped otherwise (the
// request's stored outcome or its time-out finishes it). A cancellation after the entry returned
// does not keep the acknowledgement from going out.
boost::asio::awaitable<void> run_acked_delivery(std::string_view label, ProgressDeliveryEntry entry,
                                                nivaro_rabbitmq::Delivery delivery);

}  // namespace ndd::road
