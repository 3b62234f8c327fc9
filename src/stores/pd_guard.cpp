/*
 * Holds the taken (node, resource) pairs in one locked map: try_acquire enters a pair, release
 * removes it and sweep clears out expired ones.
 */
#include "stores/pd_guard.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::pd_guard";
}  // namespace

PdGuard::Locked PdGuard::lock() {
  auto locked = map_.lock();
  if (locked.poisoned()) NLOG_WARN(kLogTarget, "PD_GUARD mutex was poisoned, recovering");
  return locked;
}

bool PdGuard::try_acquire(std::int32_t node_id, std::string_view resource, std::string_view owner) {
  const auto now = clock_.now();
  auto locked = lock();
  PdGuardKey key{node_id, std::string(resource)};
  auto it = locked->find(key);
  // An entry taken at 0 s still blocks at 3599 s and no longer at 3600 s. Expiry is judged here,
  // so it does not depend on sweep having run.
  if (it != locked->end() && now - it->second.acquired_at < kTtl) return false;
  (*locked)[std::move(key)] = PdGuardEntry{std::string(owner), now};
  return true;
}

void PdGuard::release(std::int32_t node_id, std::string_view resource, std::string_view owner) {
  auto locked = lock();
  auto it = locked->find(PdGuardKey{node_id, std::string(resource)});
  if (it == locked->end()) return;
  // An owner whose entry expired may release late, after another took the pair; the comparison
  // keeps that release from freeing the new holder's entry.
  if (it->second.owner == owner) {
    locked->erase(it);
    return;
  }
  NLOG_WARN(kLogTarget, "PD_GUARD: release by foreign owner ignored node_id={} resource={} owner={} holder={}", node_id,
            resource, owner, it->second.owner);
}

void PdGuard::sweep() {
  const auto now = clock_.now();
  auto locked = lock();
  const auto removed =
      std::erase_if(*locked, [&](const auto& entry) { return now - entry.second.acquired_at >= kTtl; });
  if (removed > 0) NLOG_DEBUG(kLogTarget, "cleanup pd guard: removed={} remaining={}", removed, locked->size());
}

}  // namespace ndd::stores
