// The shape checks applied to client text: CIDR, UUID and identifier patterns, and the UUID reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/types/patterns.hpp"
#include "core/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ndd::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)types::is_cidr_shaped(text);
  (void)types::is_canonical_uuid(text);
  (void)types::is_ident(text);
  if (auto id = Uuid::parse(text)) (void)id->to_string();
  return 0;
}
