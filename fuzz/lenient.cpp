// Member values of a client's params: every lenient decoder on any JSON value, and the text
// readers they share on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "params/lenient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ndd::params;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_int32_text(text);
  if (auto d = parse_double_text(text)) (void)plain_decimal(*d);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) value = std::string(text);  // the text as a JSON string, too
  (void)deserialize_opt_i32_from_number_or_string(value);
  if (auto d = deserialize_opt_f64_from_number_or_string(value); d && *d) (void)plain_decimal(**d);
  (void)deserialize_i32_lenient(value);
  (void)deserialize_i32_from_int_or_string(value);
  (void)deserialize_string_from_string_or_number(value);
  return 0;
}
