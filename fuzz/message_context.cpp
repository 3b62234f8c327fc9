// The context built from a delivery: the header table in its wire form (every field type the
// client library reads) and the reply-to, correlation id and content type beside it.
//   input: one byte of flags (1 headers, 2 reply-to, 4 correlation id, 8 content type), the
//   table's 32-bit big-endian length and entries when flagged, then the three texts split at NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/message_context.hpp"
#include "nivaro_rabbitmq/field_table.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace {

void visit_texts(const nivaro_rabbitmq::FieldTable& table) {
  for (const auto& [key, value] : table) {
    (void)ndd::amqp::field_value_text(value);
    if (const auto* nested = value.as_table()) visit_texts(*nested);
  }
}

// The next text up to a NUL (or the end); none once the input is used up.
std::optional<std::string> next_text(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const auto end = rest.find('\0');
  std::string text(rest.substr(0, end));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  nivaro_rabbitmq::Properties properties;
  if (flags & 1) {
    if (rest.size() < 4) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data());
    const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (length > rest.size() - 4) return 0;
    // A table the client library would not read never reaches the dispatcher.
    properties.headers = nivaro_rabbitmq::decode_field_table(rest.substr(0, 4 + length));
    if (!properties.headers) return 0;
    rest.remove_prefix(4 + length);
    visit_texts(*properties.headers);
  }
  auto reply_to = next_text(rest);
  auto correlation_id = next_text(rest);
  auto content_type = next_text(rest);
  if (flags & 2) properties.reply_to = reply_to;
  if (flags & 4) properties.correlation_id = correlation_id;
  if (flags & 8) properties.content_type = content_type;
  nivaro_rabbitmq::DeliverInfo deliver{.routing_key = "dispatcher"};
  const auto ctx = ndd::amqp::MessageContext::from_delivery(properties, deliver, rest);
  // What the context keeps is what the delivery said.
  if (ctx.reply_to != properties.reply_to || ctx.correlation_id != properties.correlation_id ||
      ctx.content_type != properties.content_type || ctx.body.size() != rest.size())
    std::abort();
  return 0;
}
