/*
 * Two bounded maps that stamp an entry when it is written and judge its age when it is next used.
 * Each class has its own mutex, taken once by every method that touches its map. Room is made only
 * on a write that adds a new key to a full map: expired entries go first and, if that freed
 * nothing, the one with the oldest stamp.
 */
#include "stores/vm_check_cache.hpp"

#include <algorithm>

namespace ndd::stores {

// An entry exactly kTtl old already counts as expired: one stored at second 0 is still served at 9
// and is erased by a read at 10.
std::optional<CachedCheckOutcome> ConfigCheckResults::check_result_cache_get(std::int32_t vm_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(vm_id);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.stored >= kTtl) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.outcome;
}

void ConfigCheckResults::cache_config_check_result(std::int32_t vm_id, CachedCheckOutcome outcome) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // A VM that already has an entry is replaced in place, so it pushes nothing out even with 4096
  // entries held.
  if (!entries_.contains(vm_id) && entries_.size() >= kCapacity) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.stored >= kTtl; });
    if (entries_.size() >= kCapacity) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.stored < b.second.stored;
      });
      entries_.erase(oldest);
    }
  }
  entries_.insert_or_assign(vm_id, Entry{std::move(outcome), now});
}

void ConfigCheckResults::forget_config_check_result(std::int32_t vm_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(vm_id);
}

void ConfigCheckResults::sweep() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.stored >= kTtl; });
}

std::size_t ConfigCheckResults::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CheckUnsupportedNodes::mark_check_unsupported(std::int32_t node_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (!marked_at_.contains(node_id) && marked_at_.size() >= kCapacity) {
    std::erase_if(marked_at_, [&](const auto& e) { return now - e.second >= kTtl; });
    if (marked_at_.size() >= kCapacity) {
      auto oldest = std::min_element(marked_at_.begin(), marked_at_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      marked_at_.erase(oldest);
    }
  }
  marked_at_[node_id] = now;
}

// An expired mark reads as false but stays in the map, and in size(), until it is renewed or a new
// node finds the map full.
bool CheckUnsupportedNodes::is_check_unsupported(std::int32_t node_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto it = marked_at_.find(node_id);
  return it != marked_at_.end() && now - it->second < kTtl;
}

std::size_t CheckUnsupportedNodes::size() {
  std::lock_guard lock(mutex_);
  return marked_at_.size();
}

}  // namespace ndd::stores
