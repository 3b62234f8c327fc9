/*
 * Finds and loads SQL text for migration steps: a directory from the environment, a path joined to
 * it, and a whole file checked as UTF-8.
 */
#include "init/migrate/sql_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/env.hpp"
#include "core/utf8.hpp"

namespace ndd::init::migrate {

bool is_valid_utf8(std::string_view s) { return core::utf8::is_valid(s); }

std::optional<std::string> migrations_dir(std::string_view variable) {
  auto value = config::read_env(variable);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string join_migration_path(std::string_view dir, std::string_view relative) {
  if (dir.empty()) return std::string(relative);
  std::string out(dir);
  // "sql" and "sql/" both give "sql/a.sql" for the relative path "a.sql".
  if (!out.ends_with('/')) out += '/';
  out += relative;
  return out;
}

Result<std::string, std::string> read_utf8_file(const std::string& path) {
  // Cleared first so that an error left by an earlier call is not reported for this file; if the
  // stream sets none, ENOENT or EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(std::string(std::strerror(errno ? errno : EIO)));
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace ndd::init::migrate
