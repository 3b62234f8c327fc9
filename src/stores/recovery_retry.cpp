#include "stores/recovery_retry.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::recovery_retry";
}  // namespace

RecoveryRetry::Locked RecoveryRetry::lock() {
  auto locked = map_.lock();
  if (locked.poisoned()) NLOG_WARN(kLogTarget, "RECOVERY_RETRY mutex was poisoned, recovering");
  return locked;
}

std::uint32_t RecoveryRetry::record_attempt(std::int32_t vm_id) {
  const auto now = clock_.now();
  auto locked = lock();
  auto& entry = (*locked)[vm_id];
  entry.attempts += 1;
  entry.last_attempt_at = now;
  return entry.attempts;
}

void RecoveryRetry::clear(std::int32_t vm_id) {
  auto locked = lock();
  locked->erase(vm_id);
}

void RecoveryRetry::cleanup() {
  const auto now = clock_.now();
  auto locked = lock();
  const auto removed =
      std::erase_if(*locked, [&](const auto& entry) { return now - entry.second.last_attempt_at >= kTtl; });
  if (removed > 0) NLOG_DEBUG(kLogTarget, "cleanup recovery retry: removed={} remaining={}", removed, locked->size());
}

}  // namespace ndd::stores
