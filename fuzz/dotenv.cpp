// A .env file as an operator may leave it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto file = ndd::config::parse_dotenv(content);
  for (const auto& [name, value] : file.entries) (void)(name.size() + value.size());
  return 0;
}
