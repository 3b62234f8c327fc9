// The VM configuration check cache: the nodes whose VM agent said it cannot read out a VM's
// runtime configuration, remembered for five minutes so that checks of VMs on them end at once.
// One instance serves the check method and the agent reply handling alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "stores/clock.hpp"

namespace ndd::stores {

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
