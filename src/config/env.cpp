#include "config/env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/dotenv.hpp"
#include "config/env_lock.hpp"

namespace ndd::config {
namespace {

// Variables of the .env file that the process environment lacked when a load ran. Only grows:
// like the environment itself, a .env addition is never changed or removed later.
std::map<std::string, std::string, std::less<>>& overlay() {
  static std::map<std::string, std::string, std::less<>> map;
  return map;
}

}  // namespace

std::shared_mutex& env_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::optional<std::string> read_env_locked(std::string_view name) {
  std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  const auto& map = overlay();
  if (auto it = map.find(name); it != map.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> read_env(std::string_view name) {
  std::shared_lock lock(env_lock());
  return read_env_locked(name);
}

void apply_dotenv_at_startup() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  auto file = read_nearest_dotenv(cwd);
  if (!file) return;
  std::unique_lock lock(env_lock());
  for (const auto& [name, value] : file->entries) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

void load_dotenv_overlay(const std::filesystem::path& start) {
  auto file = read_nearest_dotenv(start);  // file I/O outside the lock
  if (!file || file->entries.empty()) return;
  {
    // Most loads find nothing new; they stay on the shared side.
    std::shared_lock lock(env_lock());
    bool missing = false;
    for (const auto& [name, value] : file->entries)
      if (!read_env_locked(name)) missing = true;
    if (!missing) return;
  }
  std::unique_lock lock(env_lock());
  auto& map = overlay();
  for (const auto& [name, value] : file->entries) {
    if (std::getenv(name.c_str()) != nullptr || map.contains(name)) continue;
    map.emplace(name, value);
  }
}

void load_dotenv_overlay() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) load_dotenv_overlay(cwd);
}

namespace detail {
void reset_dotenv_overlay() {
  std::unique_lock lock(env_lock());
  overlay().clear();
}
}  // namespace detail

}  // namespace ndd::config
