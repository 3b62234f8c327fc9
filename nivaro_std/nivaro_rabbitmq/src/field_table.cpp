#include "nivaro_rabbitmq/field_table.hpp"

#include "codec.hpp"

namespace nivaro_rabbitmq {

namespace {

std::size_t wire_size(const amqp_table_t& t);

// The bytes a value takes after its type letter.
std::size_t wire_size(const amqp_field_value_t& v) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN:
    case AMQP_FIELD_KIND_I8:
    case AMQP_FIELD_KIND_U8: return 1;
    case AMQP_FIELD_KIND_I16:
    case AMQP_FIELD_KIND_U16: return 2;
    case AMQP_FIELD_KIND_I32:
    case AMQP_FIELD_KIND_U32:
    case AMQP_FIELD_KIND_F32: return 4;
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES: return 4 + v.value.bytes.len;
    case AMQP_FIELD_KIND_TABLE: return wire_size(v.value.table);
    case AMQP_FIELD_KIND_ARRAY: {
      std::size_t n = 4;
      for (int i = 0; i < v.value.array.num_entries; ++i) n += 1 + wire_size(v.value.array.entries[i]);
      return n;
    }
    default: return 8;  // 64-bit integers, time-stamps and doubles: all a value can be encoded as
  }
}

std::size_t wire_size(const amqp_table_t& t) {
  std::size_t n = 4;
  for (int i = 0; i < t.num_entries; ++i) n += 1 + t.entries[i].key.len + 1 + wire_size(t.entries[i].value);
  return n;
}

}  // namespace

std::optional<FieldTable> decode_field_table(std::string_view bytes) {
  detail::ScratchPool scratch;
  amqp_table_t table{};
  std::size_t offset = 0;
  const amqp_bytes_t encoded{bytes.size(), const_cast<char*>(bytes.data())};
  if (amqp_decode_table(encoded, &scratch.pool, &table, &offset) != AMQP_STATUS_OK) return std::nullopt;
  // The client library lets the last value run past the length its table declares.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t declared = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (offset != bytes.size() || offset != 4 + declared) return std::nullopt;
  return detail::decode_table(table);
}

std::optional<std::string> encode_field_table(const FieldTable& table) {
  if (!detail::keys_fit(table)) return std::nullopt;
  detail::ScratchPool scratch;
  amqp_table_t wire = detail::encode_table(table, &scratch.pool);
  // Sized exactly beforehand: the library's status for a buffer that is too small depends on
  // where the end falls, so growing on "too big" is not enough.
  std::string out(wire_size(wire), '\0');
  std::size_t offset = 0;
  if (amqp_encode_table(amqp_bytes_t{out.size(), out.data()}, &wire, &offset) != AMQP_STATUS_OK || offset != out.size())
    return std::nullopt;
  return out;
}

}  // namespace nivaro_rabbitmq
