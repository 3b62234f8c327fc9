// The VM configuration check caches: the outcome of each VM's last check, kept ten seconds so
// that a repeated check is answered without asking the agent again, and the nodes whose VM agent
// said it cannot read out a VM's runtime configuration, remembered for five minutes so that checks
// of VMs on them end at once. One instance of each, in the request stores, serves the check method
// and the agent reply handling alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "stores/clock.hpp"

namespace ndd::stores {

// What one finished check found.
struct CachedCheckOutcome {
  std::string status;       // "match" or "mismatch"
  std::string actual_hash;  // digest of the configuration the agent read out
  std::chrono::steady_clock::time_point fetched{};
  std::uint64_t key_count = 0;
  std::uint32_t mismatch_count = 0;

  friend bool operator==(const CachedCheckOutcome&, const CachedCheckOutcome&) = default;
};

// The last check outcome of each VM, for kTtl from when it was stored; reading it does not extend
// that. With the table full, expired entries go first, then the one stored longest ago.
class ConfigCheckResults {
 public:
  static constexpr std::chrono::seconds kTtl{10};
  static constexpr std::size_t kCapacity = 4096;

  explicit ConfigCheckResults(StoreClock clock = {}) : clock_(std::move(clock)) {}

  // The VM's outcome while it is younger than kTtl (a copy).
  std::optional<CachedCheckOutcome> check_result_cache_get(std::int32_t vm_id);
  // Stores the VM's outcome, replacing an earlier one; its kTtl starts now.
  void cache_config_check_result(std::int32_t vm_id, CachedCheckOutcome outcome);
  // Forgets the VM's outcome: whatever changed its configuration calls it, so the next check asks
  // the agent.
  void forget_config_check_result(std::int32_t vm_id);
  // Drops the expired entries (the maintenance tick).
  void sweep();
  std::size_t size();

 private:
  struct Entry {
    CachedCheckOutcome outcome;
    std::chrono::steady_clock::time_point stored;
  };
  StoreClock clock_;
  std::mutex mutex_;
  std::unordered_map<std::int32_t, Entry> entries_;
};

class CheckUnsupportedNodes {
 public:
  static constexpr std::chrono::seconds kTtl{300};
  static constexpr std::size_t kCapacity = 256;

  explicit CheckUnsupportedNodes(StoreClock clock = {}) : clock_(std::move(clock)) {}

  // Inserts the node, or restarts its five minutes. With the set full of live members, the one
  // marked longest ago makes room.
  void mark_check_unsupported(std::int32_t node_id);
  // Whether the node was marked less than kTtl ago; lookups do not extend the lifetime.
  bool is_check_unsupported(std::int32_t node_id);
  std::size_t size();

 private:
  StoreClock clock_;
  std::mutex mutex_;
  std::unordered_map<std::int32_t, std::chrono::steady_clock::time_point> marked_at_;
};

}  // namespace ndd::stores
