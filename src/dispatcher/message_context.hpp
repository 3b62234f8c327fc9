// What the dispatcher keeps of one consumed AMQP message: built once per delivery by the entry
// that consumes it, owning copies of everything it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ndd::dispatcher {

// The application headers a client or an agent sets on its message. The router and the method
// handlers see only this group of the context.
struct MessageHeaders {
  std::optional<std::string> vhost;
  std::optional<std::string> remote;
  std::optional<std::string> tx_id;
  bool sync = false;
  bool internal = false;
};

struct MessageContext {
  std::vector<std::uint8_t> body;
  std::string routing_key;
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  MessageHeaders headers;
};

}  // namespace ndd::dispatcher
