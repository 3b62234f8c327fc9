// An open AMQP channel. It belongs to its holder; every operation runs on the thread that owns the
// channel's connection and the result comes back on the caller's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_rabbitmq {

namespace detail {
struct ChannelCore;
}

class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelCore> core);
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // A channel dropped while open is closed in the background by its connection's owner.
  ~Channel();

  bool valid() const { return core_ != nullptr; }
  std::uint16_t id() const;
  // False once closed by its holder, by the broker or with its connection.
  bool is_open() const;
  // Why the channel ended ("" while open or after a close by its holder).
  std::string close_reason() const;

  // Succeeds once the message is written to the socket. A returned mandatory message is dropped
  // unseen: RabbitPools::publish reports returns and confirms.
  boost::asio::awaitable<Result<void>> publish(std::string exchange, std::string routing_key, Properties properties,
                                               std::string body, bool mandatory = false);
  boost::asio::awaitable<Result<void>> exchange_declare(ExchangeDeclareArgs args);
  boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(QueueDeclareArgs args);
  boost::asio::awaitable<Result<void>> queue_bind(std::string queue, std::string exchange, std::string routing_key,
                                                  FieldTable arguments = {});
  // Yields the number of messages deleted with the queue.
  boost::asio::awaitable<Result<std::uint32_t>> queue_delete(QueueDeleteArgs args);
  boost::asio::awaitable<Result<void>> basic_qos(QosSettings qos);
  boost::asio::awaitable<Result<void>> basic_ack(std::uint64_t delivery_tag, bool multiple = false);
  boost::asio::awaitable<Result<void>> basic_nack(std::uint64_t delivery_tag, bool multiple = false,
                                                  bool requeue = true);
  boost::asio::awaitable<Result<void>> basic_reject(std::uint64_t delivery_tag, bool requeue = true);
  // Closes the channel on the broker and waits for Close-Ok; the handle is empty afterwards.
  boost::asio::awaitable<Result<void>> close();

  const std::shared_ptr<detail::ChannelCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace nivaro_rabbitmq
