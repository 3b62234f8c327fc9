// The console token store: for a short while after `vm-console` handed out a token, which user
// and VM its fingerprint belongs to, so that the console connection events can name them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "stores/clock.hpp"
#include "stores/poison_lock.hpp"

namespace ndd::stores {

struct ConsoleTokenEntry {
  std::chrono::steady_clock::time_point issued_at;
  std::int32_t user_id = 0;
  std::int32_t vm_id = 0;
};

// No operation fails. A lock some holder failed inside is taken over with the warning
// "CONSOLE_TOKEN store mutex was poisoned, recovering" on every later lock.
class ConsoleTokenStore {
 public:
  using Map = std::unordered_map<std::string, ConsoleTokenEntry>;
  using Locked = PoisonGuarded<Map>::Locked;

  // From this age on an entry is expired.
  static constexpr std::chrono::seconds kTtl{300};

  explicit ConsoleTokenStore(StoreClock clock = {}) : clock_(std::move(clock)) {}

  Locked lock();
  // Stores (now, user, VM) under the fingerprint, replacing an entry of the same fingerprint.
  void insert(std::string token_fp, std::int32_t user_id, std::int32_t vm_id);
  // (user_id, vm_id) of a valid entry; a lookup neither consumes nor removes it.
  std::optional<std::pair<std::int32_t, std::int32_t>> get(std::string_view token_fp);
  // Removes the expired entries.
  void cleanup();

 private:
  StoreClock clock_;
  PoisonGuarded<Map> map_;
};

}  // namespace ndd::stores
