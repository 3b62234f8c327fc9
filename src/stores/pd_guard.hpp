// The physical disk operation guard: which (node, resource) pairs have a disk operation in
// progress and which command (rpc_id) owns each, so that two operations on one disk or pool of a
// node never run at once. A guard nobody releases stops counting after its time-to-live.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "stores/clock.hpp"
#include "stores/poison_lock.hpp"

namespace ndd::stores {

struct PdGuardKey {
  std::int32_t node_id = 0;
  std::string resource;  // device path, pool name or "SPARE"; compared byte for byte
  friend bool operator==(const PdGuardKey&, const PdGuardKey&) = default;
};

struct PdGuardKeyHash {
  std::size_t operator()(const PdGuardKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.resource) ^ (std::hash<std::int32_t>{}(k.node_id) * 0x9e3779b97f4a7c15ULL);
  }
};

struct PdGuardEntry {
  std::string owner;
  std::chrono::steady_clock::time_point acquired_at;
};

// No operation fails. A lock some holder failed inside is taken over with the warning
// "PD_GUARD mutex was poisoned, recovering" on every later lock.
class PdGuard {
 public:
  using Map = std::unordered_map<PdGuardKey, PdGuardEntry, PdGuardKeyHash>;
  using Locked = PoisonGuarded<Map>::Locked;

  // From this age on an entry no longer blocks anybody.
  static constexpr std::chrono::seconds kTtl{3600};

  explicit PdGuard(StoreClock clock = {}) : clock_(std::move(clock)) {}

  Locked lock();
  // False while a live entry holds the pair, whoever owns it (not re-entrant); otherwise takes it
  // for `owner`, replacing an expired entry.
  bool try_acquire(std::int32_t node_id, std::string_view resource, std::string_view owner);
  // Removes the entry when `owner` holds it; another owner's entry stays, with a warning.
  void release(std::int32_t node_id, std::string_view resource, std::string_view owner);
  // Removes the expired entries.
  void sweep();

 private:
  StoreClock clock_;
  PoisonGuarded<Map> map_;
};

}  // namespace ndd::stores
