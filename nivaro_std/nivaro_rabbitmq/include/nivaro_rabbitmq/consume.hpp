// Consumer streams: a queue's deliveries as an in-process stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nivaro_rabbitmq/channel.hpp"
#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_rabbitmq {

namespace detail {
struct DeliveryQueue;
}

// One consumed message. Acknowledgement goes back on the channel that received it; the record
// keeps that channel's state alive, not the channel open.
struct Delivery {
  std::string consumer_tag;
  DeliverInfo deliver;
  Properties properties;
  std::string body;

  boost::asio::awaitable<Result<void>> ack(bool multiple = false) const;
  boost::asio::awaitable<Result<void>> nack(bool multiple = false, bool requeue = true) const;
  boost::asio::awaitable<Result<void>> reject(bool requeue = true) const;

  std::shared_ptr<detail::ChannelCore> channel;
  // The size of a body over the consumer's max_body_bytes, which was dropped (body is empty).
  std::optional<std::uint64_t> dropped_body_size = {};
};

// The single receiving end of a consumer stream; each record becomes a Delivery as it is read.
class DeliveryReceiver {
 public:
  DeliveryReceiver() = default;
  explicit DeliveryReceiver(std::shared_ptr<detail::DeliveryQueue> q);
  DeliveryReceiver(DeliveryReceiver&&) noexcept = default;
  DeliveryReceiver& operator=(DeliveryReceiver&& other) noexcept;
  // Records that arrive after the receiver is gone are discarded.
  ~DeliveryReceiver();

  // The next delivery, waiting while the stream is empty; nothing once the consumer has ended and
  // every queued record was read. Cancellable (e.g. `next() || timer`).
  boost::asio::awaitable<std::optional<Delivery>> next();
  // The next queued delivery without waiting.
  std::optional<Delivery> try_next();
  // True once the consumer ended and nothing is left to read.
  bool finished() const;

 private:
  std::shared_ptr<detail::DeliveryQueue> q_;
};

// Starts a consumer on `channel` (Basic.Consume, waiting for Consume-Ok). The channel's owner thread
// feeds the receiver directly until the consumer ends: cancelled by the broker, channel closed or
// dropped, or connection lost. Nothing runs on the caller's executor between reads.
boost::asio::awaitable<Result<DeliveryReceiver>> create_consumer(const Channel& channel, ConsumeArgs args);

}  // namespace nivaro_rabbitmq
