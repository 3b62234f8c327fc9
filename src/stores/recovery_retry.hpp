// The recovery retry table: per VM, how many wake-up starts of the recovery passes have failed in
// a row, so that the start is retried within a small budget and the budget renews after an hour
// without failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "stores/clock.hpp"
#include "stores/poison_lock.hpp"

namespace ndd::stores {

struct RecoveryRetryEntry {
  std::chrono::steady_clock::time_point last_attempt_at;
  std::uint32_t attempts = 0;
};

// No operation fails. A lock some holder failed inside is taken over with the warning
// "RECOVERY_RETRY mutex was poisoned, recovering" on every later lock.
class RecoveryRetry {
 public:
  using Map = std::unordered_map<std::int32_t, RecoveryRetryEntry>;
  using Locked = PoisonGuarded<Map>::Locked;

  static constexpr std::chrono::seconds kTtl{3600};
  // Failed wake-up starts retried per VM.
  static constexpr std::uint32_t kMaxAttempts = 3;

  explicit RecoveryRetry(StoreClock clock = {}) : clock_(std::move(clock)) {}

  Locked lock();
  // Counts one failed attempt and gives the new count (1 for a VM without an entry).
  std::uint32_t record_attempt(std::int32_t vm_id);
  // Forgets the VM's count.
  void clear(std::int32_t vm_id);
  // Forgets the VMs whose last attempt lies kTtl or more in the past.
  void cleanup();

 private:
  StoreClock clock_;
  PoisonGuarded<Map> map_;
};

}  // namespace ndd::stores
