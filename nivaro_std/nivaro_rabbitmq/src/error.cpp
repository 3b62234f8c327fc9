/*
 * Builds the readable text of a client error from a fixed prefix for its kind and the message
 * stored with it.
 */
#include "nivaro_rabbitmq/error.hpp"

namespace nivaro_rabbitmq {

// The views point at string literals, so they stay valid without the error object.
std::string_view AmqpClientError::prefix(AmqpErrorKind kind) {
  switch (kind) {
    case AmqpErrorKind::UriFailure: return "AMQP(S) URI error: ";
    case AmqpErrorKind::ConnectionOpenFailure: return "AMQP connection open error: ";
    case AmqpErrorKind::ConnectionCloseFailure: return "AMQP connection close error: ";
    case AmqpErrorKind::ConnectionUsageFailure: return "AMQP connection usage error: ";
    case AmqpErrorKind::ChannelOpenFailure: return "AMQP channel open error: ";
    case AmqpErrorKind::ChannelCloseFailure: return "AMQP channel close error: ";
    case AmqpErrorKind::ChannelUsageFailure: return "AMQP channel usage error: ";
    case AmqpErrorKind::NetworkFailure: return "AMQP network error: ";
    case AmqpErrorKind::InternalCommunicationFailure: return "AMQP internal communication error: ";
    case AmqpErrorKind::MessageReturned: return "AMQP message returned: ";
    case AmqpErrorKind::MessageNacked: return "AMQP message nacked: ";
    case AmqpErrorKind::Timeout: return "AMQP timeout: ";
  }
  // Reached only by a value that matches no case above.
  return "AMQP error: ";
}

std::string AmqpClientError::to_string() const {
  // Each prefix ends in a colon and a space, so the message is appended as is: kind `Timeout` with
  // message "no reply" gives "AMQP timeout: no reply".
  std::string out(prefix(kind));
  out += message;
  return out;
}

}  // namespace nivaro_rabbitmq
