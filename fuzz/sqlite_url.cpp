// SQLITE_DATABASE_URL as the environment gives it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/sqlite/pool.hpp"

// Hands the raw bytes to the SQLite URL parser and ignores its result, so a refused URL is no
// failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  (void)ndd::db::sqlite::parse_sqlite_url(url);
  return 0;
}
