/*
 * Holds grant rows of a single generation behind one mutex; find hands out shared ownership, so
 * rows stay valid after the map is cleared.
 */
#include "auth/grants_cache.hpp"

#include <utility>

namespace ndd::auth {

GrantsCache::Rows GrantsCache::find(std::int32_t uid, std::string_view method, std::int64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return nullptr;
  auto it = entries_.find(Key{uid, method});
  return it == entries_.end() ? nullptr : it->second.rows;
}

void GrantsCache::keep(std::int32_t uid, std::string_view method, std::int64_t generation,
                       std::vector<MethodGrantRow> rows) {
  auto held = std::make_shared<const std::vector<MethodGrantRow>>(std::move(rows));
  auto text = std::make_unique<const std::string>(method);
  std::lock_guard lock(mutex_);
  if (generation < generation_) return;
  // Rows of generation 7 arriving over 6 empty the map; so does a full map within the same
  // generation.
  if (generation > generation_ || entries_.size() >= capacity_) {
    entries_.clear();
    generation_ = generation;
  }
  // A stored key points into its own entry's text: the old entry goes first, key and all.
  entries_.erase(Key{uid, method});
  const Key key{uid, *text};
  // Moving the unique_ptr leaves the string at its address, so the key's view stays valid.
  entries_.emplace(key, Entry{std::move(text), std::move(held)});
}

}  // namespace ndd::auth
