/*
 * Converts message properties and field tables between the library's own values and librabbitmq's
 * structures. Encoding walks a table recursively and produces views into the source strings plus
 * pool-allocated arrays, so both the source and the pool must outlive the send. Decoding copies
 * everything out, because the frame's memory is released soon after. Each decoded value keeps the
 * kind it arrived with, which lets a table that is read and sent again keep its wire types.
 * Callers check keys_fit before encoding, as the encoder itself does not look at key lengths.
 */
#include "codec.hpp"

#include <algorithm>
#include <type_traits>

namespace nivaro_rabbitmq::detail {

namespace {

// An integer goes out with the width it was received with (or was given), else as signed 64-bit.
void encode_integer(char wire_type, std::int64_t x, amqp_field_value_t& out) {
  // The letters are the AMQP kind tags that decode_value stores. The casts keep the low bits, so
  // 300 with 'B' goes out as 44; a value that was decoded with its tag fits by construction.
  switch (wire_type) {
    case 'b': out.kind = AMQP_FIELD_KIND_I8; out.value.i8 = static_cast<std::int8_t>(x); return;
    case 'B': out.kind = AMQP_FIELD_KIND_U8; out.value.u8 = static_cast<std::uint8_t>(x); return;
    case 's': out.kind = AMQP_FIELD_KIND_I16; out.value.i16 = static_cast<std::int16_t>(x); return;
    case 'u': out.kind = AMQP_FIELD_KIND_U16; out.value.u16 = static_cast<std::uint16_t>(x); return;
    case 'I': out.kind = AMQP_FIELD_KIND_I32; out.value.i32 = static_cast<std::int32_t>(x); return;
    case 'i': out.kind = AMQP_FIELD_KIND_U32; out.value.u32 = static_cast<std::uint32_t>(x); return;
    case 'L': out.kind = AMQP_FIELD_KIND_U64; out.value.u64 = static_cast<std::uint64_t>(x); return;
    case 'T': out.kind = AMQP_FIELD_KIND_TIMESTAMP; out.value.u64 = static_cast<std::uint64_t>(x); return;
    default: out.kind = AMQP_FIELD_KIND_I64; out.value.i64 = x; return;
  }
}

// The held alternative decides the family of the kind, and wire_type merely picks a variant inside
// it: a string tagged 'I' still goes out as text.
amqp_field_value_t encode_value(const FieldValue& v, amqp_pool_t* pool) {
  amqp_field_value_t out{};
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          // Text and raw bytes share std::string here, so the tag 'x' is what tells them apart.
          out.kind = v.wire_type == 'x' ? AMQP_FIELD_KIND_BYTES : AMQP_FIELD_KIND_UTF8;
          out.value.bytes = bytes_of(x);
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          encode_integer(v.wire_type, x, out);
        } else if constexpr (std::is_same_v<X, bool>) {
          out.kind = AMQP_FIELD_KIND_BOOLEAN;
          out.value.boolean = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, double>) {
          // Narrowing is exact for a value that came in as 32-bit, since the decoder widened it
          // from a float.
          if (v.wire_type == 'f') {
            out.kind = AMQP_FIELD_KIND_F32;
            out.value.f32 = static_cast<float>(x);
          } else {
            out.kind = AMQP_FIELD_KIND_F64;
            out.value.f64 = x;
          }
        } else if constexpr (std::is_same_v<X, FieldTable>) {
          out.kind = AMQP_FIELD_KIND_TABLE;
          // Nested tables and arrays draw on the same pool, so one ScratchPool frees the whole
          // tree.
          out.value.table = encode_table(x, pool);
        } else {
          out.kind = AMQP_FIELD_KIND_ARRAY;
          out.value.array.num_entries = static_cast<int>(x.size());
          // An empty array takes nothing from the pool; its count of 0 keeps the null pointer from
          // being read.
          out.value.array.entries =
              x.empty() ? nullptr
                        : static_cast<amqp_field_value_t*>(amqp_pool_alloc(pool, sizeof(amqp_field_value_t) * x.size()));
          for (std::size_t i = 0; i < x.size(); ++i) out.value.array.entries[i] = encode_value(x[i], pool);
        }
      },
      v.value);
  return out;
}

// Declared ahead because the two decoders call each other: an array decodes its elements through
// decode_value so that they get their tags too.
std::optional<FieldValue> decode_untyped(const amqp_field_value_t& v);

std::optional<FieldValue> decode_value(const amqp_field_value_t& v) {
  auto out = decode_untyped(v);
  // The tag is what encode_value later uses to choose the width. Without it a received 16-bit
  // integer would be sent back as a 64-bit one.
  if (out) out->wire_type = static_cast<char>(v.kind);
  return out;
}

std::optional<FieldValue> decode_untyped(const amqp_field_value_t& v) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN: return FieldValue(v.value.boolean != 0);
    case AMQP_FIELD_KIND_I8: return FieldValue(std::int64_t{v.value.i8});
    case AMQP_FIELD_KIND_U8: return FieldValue(std::int64_t{v.value.u8});
    case AMQP_FIELD_KIND_I16: return FieldValue(std::int64_t{v.value.i16});
    case AMQP_FIELD_KIND_U16: return FieldValue(std::int64_t{v.value.u16});
    case AMQP_FIELD_KIND_I32: return FieldValue(std::int64_t{v.value.i32});
    case AMQP_FIELD_KIND_U32: return FieldValue(std::int64_t{v.value.u32});
    case AMQP_FIELD_KIND_I64: return FieldValue(std::int64_t{v.value.i64});
    // Values above the signed range turn negative but keep their bits: 2^64-1 becomes -1 tagged
    // 'L', and encode_integer casts it back to 2^64-1.
    case AMQP_FIELD_KIND_U64: return FieldValue(static_cast<std::int64_t>(v.value.u64));
    case AMQP_FIELD_KIND_TIMESTAMP: return FieldValue(static_cast<std::int64_t>(v.value.u64));
    case AMQP_FIELD_KIND_F32: return FieldValue(double{v.value.f32});
    case AMQP_FIELD_KIND_F64: return FieldValue(v.value.f64);
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES: return FieldValue(to_string(v.value.bytes));
    case AMQP_FIELD_KIND_TABLE: return FieldValue(decode_table(v.value.table));
    case AMQP_FIELD_KIND_ARRAY: {
      // Elements of an unsupported kind are left out and the later ones move down: [1, void, 3]
      // becomes [1, 3].
      FieldArray a;
      for (int i = 0; i < v.value.array.num_entries; ++i)
        if (auto e = decode_value(v.value.array.entries[i])) a.push_back(std::move(*e));
      return FieldValue(std::move(a));
    }
    default: return std::nullopt;  // void, decimal
  }
}

// Scalars hold no keys, so they fit; the recursion follows tables and arrays to any depth.
bool value_keys_fit(const FieldValue& v) {
  if (const auto* t = std::get_if<FieldTable>(&v.value)) return keys_fit(*t);
  if (const auto* a = std::get_if<FieldArray>(&v.value)) return std::ranges::all_of(*a, value_keys_fit);
  return true;
}

}  // namespace

// The size counts bytes, not characters: a key of 255 bytes passes and one of 256 is refused. An
// empty table passes.
bool keys_fit(const FieldTable& t) {
  return std::ranges::all_of(t, [](const auto& entry) { return entry.first.size() <= 255 && value_keys_fit(entry.second); });
}

AmqpClientError oversized_key_error() {
  return {AmqpErrorKind::ChannelUsageFailure, "field table key longer than 255 bytes"};
}

amqp_table_t encode_table(const FieldTable& t, amqp_pool_t* pool) {
  amqp_table_t out{};
  // The zeroed struct already means a table with no entries, so no pool memory is needed.
  if (t.empty()) return out;
  out.num_entries = static_cast<int>(t.size());
  out.entries = static_cast<amqp_table_entry_t*>(amqp_pool_alloc(pool, sizeof(amqp_table_entry_t) * t.size()));
  int i = 0;
  for (const auto& [k, v] : t) {
    // The key is a view into the map's own string, which is why the table must stay unchanged
    // until the send is over.
    out.entries[i].key = bytes_of(k);
    out.entries[i].value = encode_value(v, pool);
    ++i;
  }
  return out;
}

// Entries of an unsupported kind are skipped. When a key comes twice, the later supported value
// wins: a=1, a=2 gives a=2.
FieldTable decode_table(const amqp_table_t& t) {
  FieldTable out;
  for (int i = 0; i < t.num_entries; ++i)
    if (auto v = decode_value(t.entries[i].value)) out.insert_or_assign(to_string(t.entries[i].key), std::move(*v));
  return out;
}

// A property goes on the wire when its bit is set in _flags, so an absent optional and an empty
// string stay different: the second sets the bit with length 0. A new property needs both its
// field and its flag here, and the mirror line in decode_properties.
amqp_basic_properties_t encode_properties(const Properties& p, amqp_pool_t* pool) {
  amqp_basic_properties_t out{};
  auto str = [&](const std::optional<std::string>& v, amqp_bytes_t& field, amqp_flags_t flag) {
    if (!v) return;
    field = bytes_of(*v);
    out._flags |= flag;
  };
  str(p.content_type, out.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  str(p.content_encoding, out.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  if (p.headers) {
    // Headers that are present but empty still set the flag and travel as an empty table.
    out.headers = encode_table(*p.headers, pool);
    out._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
  if (p.delivery_mode) {
    out.delivery_mode = *p.delivery_mode;
    out._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
  }
  if (p.priority) {
    out.priority = *p.priority;
    out._flags |= AMQP_BASIC_PRIORITY_FLAG;
  }
  str(p.correlation_id, out.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  str(p.reply_to, out.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  str(p.expiration, out.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  str(p.message_id, out.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  if (p.timestamp) {
    out.timestamp = *p.timestamp;
    out._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
  }
  str(p.type, out.type, AMQP_BASIC_TYPE_FLAG);
  str(p.user_id, out.user_id, AMQP_BASIC_USER_ID_FLAG);
  str(p.app_id, out.app_id, AMQP_BASIC_APP_ID_FLAG);
  str(p.cluster_id, out.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG);
  return out;
}

// The flag is tested before the field is read, because a field whose bit is clear was not sent and
// its content means nothing.
Properties decode_properties(const amqp_basic_properties_t& p) {
  Properties out;
  auto str = [&](std::optional<std::string>& v, amqp_bytes_t field, amqp_flags_t flag) {
    if (p._flags & flag) v = to_string(field);
  };
  str(out.content_type, p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  str(out.content_encoding, p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  // The headers are copied deeply, so the result does not depend on the frame they came from.
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) out.headers = decode_table(p.headers);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.delivery_mode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.priority = p.priority;
  str(out.correlation_id, p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  str(out.reply_to, p.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  str(out.expiration, p.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  str(out.message_id, p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.timestamp = p.timestamp;
  str(out.type, p.type, AMQP_BASIC_TYPE_FLAG);
  str(out.user_id, p.user_id, AMQP_BASIC_USER_ID_FLAG);
  str(out.app_id, p.app_id, AMQP_BASIC_APP_ID_FLAG);
  str(out.cluster_id, p.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG);
  return out;
}

}  // namespace nivaro_rabbitmq::detail
