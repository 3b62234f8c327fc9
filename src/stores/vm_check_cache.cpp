#include "stores/vm_check_cache.hpp"

#include <algorithm>

namespace ndd::stores {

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
