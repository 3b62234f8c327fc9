// The error value of every operation of the AMQP client library.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nivaro_rabbitmq {

enum class AmqpErrorKind {
  UriFailure,
  ConnectionOpenFailure,
  ConnectionCloseFailure,
  ConnectionUsageFailure,
  ChannelOpenFailure,
  ChannelCloseFailure,
  ChannelUsageFailure,
  NetworkFailure,
  InternalCommunicationFailure,
  // A mandatory message that no queue took (Basic.Return); the text starts with the reply code
  // and text, e.g. "312 NO_ROUTE".
  MessageReturned,
  // The broker refused a confirmed message (Basic.Nack).
  MessageNacked,
  // A bounded call ran out of time; the text says what it was waiting for.
  Timeout,
};

// A kind and a text; displayed as the kind's prefix followed by the text.
struct AmqpClientError {
  AmqpErrorKind kind = AmqpErrorKind::InternalCommunicationFailure;
  std::string message;

  static std::string_view prefix(AmqpErrorKind kind);
  std::string to_string() const;
  bool operator==(const AmqpClientError&) const = default;
};

template <class T>
using Result = std::expected<T, AmqpClientError>;

inline std::unexpected<AmqpClientError> amqp_error(AmqpErrorKind kind, std::string message) {
  return std::unexpected(AmqpClientError{kind, std::move(message)});
}

inline std::ostream& operator<<(std::ostream& os, const AmqpClientError& e) { return os << e.to_string(); }

}  // namespace nivaro_rabbitmq

template <>
struct fmt::formatter<nivaro_rabbitmq::AmqpClientError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nivaro_rabbitmq::AmqpClientError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
