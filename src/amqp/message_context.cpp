#include "amqp/message_context.hpp"

#include "nivaro_rabbitmq/types.hpp"

namespace ndd::amqp {

namespace {

std::optional<std::string> header_text(const nivaro_rabbitmq::FieldTable& headers, const char* key) {
  auto it = headers.find(key);
  if (it == headers.end()) return std::nullopt;
  return field_value_text(it->second);
}

bool header_flag(const nivaro_rabbitmq::FieldTable& headers, const char* key) {
  auto text = header_text(headers, key);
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
    ctx.headers.vhost = header_text(headers, "vhost");
    ctx.headers.remote = header_text(headers, "remote");
    ctx.headers.tx_id = header_text(headers, "tx_id");
  }
  ctx.body.assign(body.begin(), body.end());
  ctx.routing_key = deliver.routing_key;
  return ctx;
}

}  // namespace ndd::amqp
