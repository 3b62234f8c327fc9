/*
 * Turns a delivered message into a MessageContext and reads its headers back as text or numbers.
 * from_delivery fills the fixed header fields through table_text and field_value_text, and
 * separately stores text and signed integer headers with their wire type in header_values.
 * header_text and header_i32 look only in that map, so they do not need the delivery's own table.
 */
#include "amqp/message_context.hpp"

#include "core/integer.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace ndd::amqp {

namespace {

std::optional<std::string> table_text(const nivaro_rabbitmq::FieldTable& headers, const char* key) {
  auto it = headers.find(key);
  if (it == headers.end()) return std::nullopt;
  return field_value_text(it->second);
}

// The comparison is on text, so a long string "1" and a signed integer 1 both set the flag, while
// "true", "01" or a boolean value leave it false, as does a missing header.
bool header_flag(const nivaro_rabbitmq::FieldTable& headers, const char* key) {
  auto text = table_text(headers, key);
  return text && *text == "1";
}

}  // namespace

std::optional<std::string> field_value_text(const nivaro_rabbitmq::FieldValue& value) {
  switch (value.wire_type) {
    case 's':
    case 'I':
    case 'l':
      if (const auto* n = value.as_int()) return std::to_string(*n);
      return std::nullopt;
    case 'S':
      if (const auto* s = value.as_string()) return *s;
      return std::nullopt;
    case 0:
      // Built here rather than received: a string or a signed 64-bit integer as it would be sent.
      if (const auto* s = value.as_string()) return *s;
      if (const auto* n = value.as_int()) return std::to_string(*n);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::string> MessageContext::header_text(std::string_view name) const {
  auto it = header_values.find(name);
  if (it == header_values.end()) return std::nullopt;
  if (it->second.text) return it->second.text;
  if (it->second.integer) return std::to_string(*it->second.integer);
  return std::nullopt;
}

std::optional<std::int32_t> MessageContext::header_i32(std::string_view name) const {
  auto it = header_values.find(name);
  if (it == header_values.end()) return std::nullopt;
  const HeaderValue& v = it->second;
  // Text has to fit the range, so "4294967297" gives none, while the same number held as a 64-bit
  // integer reaches the cast below and becomes 1.
  if (v.text) return core::parse_int_or_none<std::int32_t>(*v.text);
  if (!v.integer) return std::nullopt;
  // The 64-bit kind (and a value built here) keeps its low 32 bits; the narrower kinds fit.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v.integer)));
}

MessageContext MessageContext::from_delivery(const nivaro_rabbitmq::Properties& properties,
                                             const nivaro_rabbitmq::DeliverInfo& deliver, std::string_view body) {
  MessageContext ctx;
  ctx.reply_to = properties.reply_to;
  ctx.correlation_id = properties.correlation_id;
  ctx.content_type = properties.content_type;
  ctx.user_id = properties.user_id;
  ctx.redelivered = deliver.redelivered;
  if (properties.headers) {
    const auto& headers = *properties.headers;
    ctx.headers.sync = header_flag(headers, "sync");
    ctx.headers.internal = header_flag(headers, "internal");
    ctx.headers.vhost = table_text(headers, "vhost");
    ctx.headers.remote = table_text(headers, "remote");
    ctx.headers.tx_id = table_text(headers, "tx_id");
    for (const auto& [name, value] : headers) {
      // These two tests accept the same kinds as field_value_text; if they drift apart, a header
      // could be set in ctx.headers yet be missing from header_values. A header of any other kind
      // matches neither branch and is not stored, so header_text and header_i32 treat it as
      // absent.
      const bool integer = value.wire_type == 's' || value.wire_type == 'I' || value.wire_type == 'l' ||
                           (value.wire_type == 0 && value.as_int());
      const bool text = value.wire_type == 'S' || (value.wire_type == 0 && value.as_string());
      if (integer && value.as_int())
        ctx.header_values.emplace(name, HeaderValue{.wire_type = value.wire_type, .integer = *value.as_int()});
      else if (text && value.as_string())
        ctx.header_values.emplace(name, HeaderValue{.wire_type = value.wire_type, .text = *value.as_string()});
    }
  }
  ctx.body.assign(body.begin(), body.end());
  ctx.routing_key = deliver.routing_key;
  return ctx;
}

}  // namespace ndd::amqp
