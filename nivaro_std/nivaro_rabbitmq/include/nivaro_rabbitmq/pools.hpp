// Process-wide registry of AMQP connection pools, one per virtual host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nivaro_rabbitmq/channel.hpp"
#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_rabbitmq {

namespace detail {
class ConnHandle;
class Pool;
}

// Bounds on everything that could otherwise wait for ever.
struct PoolTimeouts {
  // TCP connect and, again, the AMQP handshake of a new connection.
  std::chrono::milliseconds connect{std::chrono::seconds(3)};
  // Waiting for a free slot while every connection of the pool is lent out.
  std::chrono::milliseconds wait{std::chrono::seconds(3)};
  // Each broker round trip (channel.open, basic.qos, declarations, close); a connection whose
  // round trip times out is dropped.
  std::chrono::milliseconds rpc{std::chrono::seconds(30)};
};

// A pooled broker connection; its owner thread serves it until it ends or its last handle goes.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  bool is_open() const;
  const std::shared_ptr<detail::ConnHandle>& handle() const { return h_; }

 private:
  std::shared_ptr<detail::ConnHandle> h_;
};

// Opens and checks the connections of one pool.
struct RabbitConnectionManager {
  std::string user;
  std::string password;
  std::string host = "localhost";
  std::string vhost;
  std::uint16_t port = 5672;
  std::uint16_t heartbeat = 65;

  // TCP connect and handshake (SASL PLAIN, heartbeat requested), each bounded by `timeouts.connect`.
  boost::asio::awaitable<Result<Connection>> connect(PoolTimeouts timeouts = {}) const;
  // The check before an idle connection is lent again: reads its open flag, nothing more.
  static std::expected<void, std::string> recycle(const Connection& connection);
};

// Publishing channels a pool may keep per connection of its size.
inline constexpr std::size_t kPublishChannelsPerConnection = 8;

struct PublishChannelStats {
  std::uint64_t opened = 0;  // since the pool was added
  std::size_t open = 0;      // open or being opened, lent or idle
  std::size_t idle = 0;      // open and waiting for the next publish
};

class RabbitPools {
 public:
  // Registers a pool; no connection is opened. Fails with "Pool with key '{}' already exists".
  static boost::asio::awaitable<std::expected<void, std::string>> add_pool(std::string key,
                                                                           RabbitConnectionManager manager,
                                                                           std::size_t max_size,
                                                                           PoolTimeouts timeouts = {});

  // A new channel on a pooled connection of `key`, with basic.qos sent when `qos` is given. The
  // connection goes back to the pool before the channel is returned. Abandoning the call releases
  // whatever it holds at that point.
  static boost::asio::awaitable<Result<Channel>> get_channel(std::string key,
                                                             std::optional<QosSettings> qos = std::nullopt);

  // Like get_channel, on a connection of its own (outside the pool's size), closed with the
  // channel. For consumers: flow control on a publishing connection must not stall deliveries
  // and acknowledgements.
  static boost::asio::awaitable<Result<Channel>> get_consumer_channel(std::string key,
                                                                      std::optional<QosSettings> qos = std::nullopt);

  // Publishes one message on a pooled channel kept open for publishing: an idle one, or a new one
  // on a pooled connection while the pool has fewer than `kPublishChannelsPerConnection` per
  // connection of its size; otherwise waits for one to come back. The channel goes back to the
  // pool afterwards, unless the call left it unclear (cancelled, out of time) or it closed.
  // Without `confirm` (or `mandatory`) success means the message was written to the socket; a
  // refusal the broker sends later (a missing exchange closes the channel) is not reported, and
  // an unconfirmed message sent on that channel before its close arrived is lost with it.
  // Errors: MessageReturned (mandatory, no queue took it), MessageNacked, Timeout (the bound of
  // `options` passed; the text names the wait), ChannelUsageFailure (the broker closed the
  // channel, e.g. "channel is closed: 404 NOT_FOUND - no exchange ..."), NetworkFailure or
  // ConnectionCloseFailure (the connection ended with the message unconfirmed), "operation
  // cancelled" when the caller gave up, and the errors of get_channel for an unknown pool or an
  // unreachable broker.
  static boost::asio::awaitable<Result<void>> publish(std::string key, std::string exchange, std::string routing_key,
                                                      Properties properties, std::string body,
                                                      PublishOptions options = {});

  // The number of connections a pool has open or is opening, lent or idle (nothing for an
  // unknown key).
  static std::optional<std::size_t> pool_size(const std::string& key);

  // The publishing channels of a pool (nothing for an unknown key).
  static std::optional<PublishChannelStats> publish_channel_stats(const std::string& key);
};

}  // namespace nivaro_rabbitmq
