// The .env file: finding it and reading its assignments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ndd::config {

struct DotenvFile {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  // 1-based number of the first line that could not be read; nothing when all lines were read.
  std::optional<std::size_t> stopped_at_line;
};

// Lines are `NAME=value`, `export NAME=value`, blank or `#` comments. A value wrapped in single
// quotes is literal; in double quotes \n, \" and \\ are escapes; otherwise it is taken as is.
// Reading stops at the first line that does not fit; the entries before it are kept.
DotenvFile parse_dotenv(std::string_view content);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// find_dotenv and parse_dotenv together; nothing when there is no readable file.
std::optional<DotenvFile> read_nearest_dotenv(const std::filesystem::path& start);

}  // namespace ndd::config
