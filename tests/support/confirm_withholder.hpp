// A broker stand-in that withholds publisher confirms: a loopback TCP relay between a client and
// the real broker that passes every AMQP frame on except the broker's basic.ack and basic.nack.
// A confirmed publish through it reaches its queue, and its publisher waits for a confirm that
// never comes, as when a connection drops right after the broker took the message.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "nivaro_rabbitmq/pools.hpp"

namespace nivaro_test {

class ConfirmWithholder {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and relays each connection to `broker_port` there.
  static std::expected<std::unique_ptr<ConfirmWithholder>, std::string> start(std::uint16_t broker_port);
  ~ConfirmWithholder();
  ConfirmWithholder(const ConfirmWithholder&) = delete;
  ConfirmWithholder& operator=(const ConfirmWithholder&) = delete;

  std::uint16_t port() const noexcept;
  // `login` with its address moved to the relay.
  nivaro_rabbitmq::RabbitConnectionManager through(nivaro_rabbitmq::RabbitConnectionManager login) const;
  // How many confirms were kept from the client so far.
  std::uint64_t withheld() const noexcept;

  struct State;

 private:
  explicit ConfirmWithholder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace nivaro_test
