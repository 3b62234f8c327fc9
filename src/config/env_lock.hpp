// Inside the config module: the one lock around every read of the process environment.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ndd::config {

std::shared_mutex& env_lock();
// read_env without taking the lock; the caller holds it (shared or exclusive).
std::optional<std::string> read_env_locked(std::string_view name);

}  // namespace ndd::config
