// Reading a migration's SQL file from the directory an environment variable names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ndd::init::migrate {

// The variable's value, read anew on every call; nothing when unset or not valid UTF-8.
std::optional<std::string> migrations_dir(std::string_view variable);

// dir + "/" + relative, with no second separator when dir already ends in "/"; an empty dir
// leaves the relative path alone.
std::string join_migration_path(std::string_view dir, std::string_view relative);

// The whole file as UTF-8 text, or the system's error text ("No such file or directory", or
// "stream did not contain valid UTF-8").
Result<std::string, std::string> read_utf8_file(const std::string& path);

bool is_valid_utf8(std::string_view text);

}  // namespace ndd::init::migrate
