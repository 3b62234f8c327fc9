// What the dispatcher keeps of one consumed AMQP message: built once per delivery by the entry
// that consumes it, owning copies of everything it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivaro_rabbitmq {
struct Properties;
struct DeliverInfo;
struct FieldValue;
}  // namespace nivaro_rabbitmq

namespace ndd::amqp {

// The application headers a client or an agent sets on its message. The router and the method
// handlers see only this group of the context.
struct MessageHeaders {
  std::optional<std::string> vhost;
  std::optional<std::string> remote;
  std::optional<std::string> tx_id;
  bool sync = false;
  bool internal = false;
};

// One application header whose value is a text or a signed integer, with the type letter it came
// with (0 for a value built here): readers treat the integer widths differently.
struct HeaderValue {
  char wire_type = 0;
  std::optional<std::int64_t> integer;
  std::optional<std::string> text;
};

struct MessageContext {
  std::vector<std::uint8_t> body;
  std::string routing_key;
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  // The publisher's user as the message names it; the broker refuses a message whose user_id is
  // not the user of the connection that published it, so a present one is validated.
  std::optional<std::string> user_id;
  MessageHeaders headers;
  // The broker delivered this message before (it went back unacknowledged once).
  bool redelivered = false;
  // Every application header whose value is a long string or a signed 16-, 32- or 64-bit integer,
  // by name; the agents' own headers ("hostname", "nodeID", "action", ...) are read from here.
  std::map<std::string, HeaderValue, std::less<>> header_values;

  // A header as text: a long string as it is, a signed integer in decimal; none for any other
  // kind or a missing header.
  std::optional<std::string> header_text(std::string_view name) const;
  // A header as a 32-bit integer: a 16- or 32-bit one as it is, a 64-bit one by its low 32 bits, a
  // long string of one optional sign and decimal digits that fits; none otherwise.
  std::optional<std::int32_t> header_i32(std::string_view name) const;

  // Copies what the context keeps of one delivery. Never fails: anything missing or unreadable
  // becomes an absent field or a false flag.
  static MessageContext from_delivery(const nivaro_rabbitmq::Properties& properties,
                                      const nivaro_rabbitmq::DeliverInfo& deliver, std::string_view body);
};

// The text of a header value: signed 16-, 32- and 64-bit integers in decimal, a long string as
// it is; every other kind (booleans, unsigned or 8-bit integers, floats, byte arrays, tables,
// ...) has none.
std::optional<std::string> field_value_text(const nivaro_rabbitmq::FieldValue& value);

}  // namespace ndd::amqp
