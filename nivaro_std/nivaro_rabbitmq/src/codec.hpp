// Conversions between the library's values and librabbitmq's structures.
#pragma once

#include <string>

#include <amqp.h>
#include <amqp_framing.h>

#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_rabbitmq::detail {

// Scratch memory for one encoding; freed with the scope.
struct ScratchPool {
  amqp_pool_t pool;
  ScratchPool() { init_amqp_pool(&pool, 1024); }
  ~ScratchPool() { empty_amqp_pool(&pool); }
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;
};

// A view of `s`; valid while `s` is.
inline amqp_bytes_t bytes_of(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
inline std::string to_string(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string{};
}

// Whether every key of `t`, nested tables and arrays included, fits the one length byte the wire
// gives it; the client library writes a longer key's length modulo 256 and the frame goes bad.
bool keys_fit(const FieldTable& t);
// The refusal of a table with a key that does not fit, before anything reaches the broker.
AmqpClientError oversized_key_error();

// Views into `t`'s strings; arrays come from `pool`. Only for tables whose keys fit.
amqp_table_t encode_table(const FieldTable& t, amqp_pool_t* pool);
FieldTable decode_table(const amqp_table_t& t);
amqp_basic_properties_t encode_properties(const Properties& p, amqp_pool_t* pool);
Properties decode_properties(const amqp_basic_properties_t& p);

}  // namespace nivaro_rabbitmq::detail
