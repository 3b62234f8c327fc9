// Plain values of the AMQP client library: argument tables, message properties, channel settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nivaro_rabbitmq {

struct FieldValue;
// An AMQP argument or header table. Keys are unique, so a sorted map is enough.
using FieldTable = std::map<std::string, FieldValue>;
using FieldArray = std::vector<FieldValue>;

// One table value. Sent as long string, signed 64-bit, boolean, double, table or array; received
// integers of every width and time-stamps read as int64, byte strings as string, other kinds are
// skipped. A received value keeps the type letter it came with in `wire_type`, since readers may
// treat widths differently; a value whose `wire_type` is set is sent with that type again.
struct FieldValue {
  std::variant<std::string, std::int64_t, bool, double, FieldTable, FieldArray> value;
  // The field-table type letter ('S', 's', 'I', 'l', 'u', 'i', 'b', 'B', 'L', 'T', 'x', 'f', 'd',
  // 't', 'F', 'A'), or 0 for a value built here.
  char wire_type = 0;

  FieldValue() : value(std::string{}) {}
  FieldValue(std::string v) : value(std::move(v)) {}
  FieldValue(const char* v) : value(std::string(v)) {}
  FieldValue(std::int64_t v) : value(v) {}
  FieldValue(int v) : value(std::int64_t{v}) {}
  FieldValue(bool v) : value(v) {}
  FieldValue(double v) : value(v) {}
  FieldValue(FieldTable v) : value(std::move(v)) {}
  FieldValue(FieldArray v) : value(std::move(v)) {}

  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&value); }
  const bool* as_bool() const { return std::get_if<bool>(&value); }
  const FieldTable* as_table() const { return std::get_if<FieldTable>(&value); }
  // The same value with the type letter it is sent or was received with.
  static FieldValue typed(char wire_type, FieldValue v) {
    v.wire_type = wire_type;
    return v;
  }
  // Values compare by content; the type letter is a detail of the encoding.
  bool operator==(const FieldValue& other) const { return value == other.value; }
};

// The basic content-header properties; each is present only when the sender set it.
struct Properties {
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<FieldTable> headers;
  std::optional<std::uint8_t> delivery_mode;  // 1 transient, 2 persistent
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> cluster_id;
  bool operator==(const Properties&) const = default;
};

// How RabbitPools::publish sends a message.
struct PublishOptions {
  // The broker returns the message when no queue takes it, and the call fails with
  // MessageReturned. Implies `confirm`: only the broker's ack says that no return will come.
  bool mandatory = false;
  // Waits for the broker's ack (publisher confirms); a nack fails the call with MessageNacked.
  bool confirm = false;
  // Bounds the whole call: waiting for a channel, opening it, publishing and the confirm.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// The three arguments of basic.qos.
struct QosSettings {
  std::uint32_t prefetch_size = 0;
  std::uint16_t prefetch_count = 0;
  bool global = false;
};

struct ExchangeDeclareArgs {
  std::string exchange;
  std::string type = "direct";
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
  FieldTable arguments;
};

struct QueueDeclareArgs {
  std::string queue;  // empty: the broker names the queue
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
  FieldTable arguments;  // e.g. x-message-ttl, x-max-priority
};

struct QueueDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

struct QueueDeleteArgs {
  std::string queue;
  bool if_unused = false;
  bool if_empty = false;
};

// The arguments of basic.consume. Consume-Ok is always awaited, since the stream is keyed by the
// tag the broker confirms; a requested no-wait is therefore not sent.
struct ConsumeArgs {
  std::string queue;
  std::string consumer_tag;  // empty: the broker assigns one
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
  bool no_wait = false;
  FieldTable arguments;  // e.g. x-priority
  // A body larger than this is not kept: its frames are read and dropped as they come, and the
  // delivery carries only its size (Delivery::dropped_body_size). None: every body is kept.
  std::optional<std::uint64_t> max_body_bytes;
};

// The fields of a Basic.Deliver method frame.
struct DeliverInfo {
  std::string consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
};

}  // namespace nivaro_rabbitmq
