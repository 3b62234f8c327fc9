/*
 * Remembers which user and VM a token fingerprint was issued for and answers lookups until the
 * entry is 300 seconds old. Each operation goes through lock() and reads the clock before it. An
 * expired entry is merely skipped by get(); it stays in the map until cleanup() erases it or an
 * insert under the same fingerprint overwrites it.
 */
#include "stores/console_token.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::console_token";
}  // namespace

ConsoleTokenStore::Locked ConsoleTokenStore::lock() {
  auto locked = map_.lock();
  if (locked.poisoned()) NLOG_WARN(kLogTarget, "CONSOLE_TOKEN store mutex was poisoned, recovering");
  return locked;
}

void ConsoleTokenStore::insert(std::string token_fp, std::int32_t user_id, std::int32_t vm_id) {
  const auto now = clock_.now();
  auto locked = lock();
  (*locked)[std::move(token_fp)] = ConsoleTokenEntry{now, user_id, vm_id};
}

std::optional<std::pair<std::int32_t, std::int32_t>> ConsoleTokenStore::get(std::string_view token_fp) {
  // An entry inserted while this call waits for the lock can be newer than now; its age is then
  // negative and it counts as valid.
  const auto now = clock_.now();
  auto locked = lock();
  if (locked->empty()) return std::nullopt;
  auto it = locked->find(std::string(token_fp));
  // An age of exactly 300 s is already expired, the same test as in cleanup().
  if (it == locked->end() || now - it->second.issued_at >= kTtl) return std::nullopt;
  return std::pair{it->second.user_id, it->second.vm_id};
}

void ConsoleTokenStore::cleanup() {
  const auto now = clock_.now();
  std::size_t removed = 0;
  {
    // The inner scope ends the hold on the map before the log line is written.
    auto locked = lock();
    removed = std::erase_if(*locked, [&](const auto& entry) { return now - entry.second.issued_at >= kTtl; });
  }
  if (removed > 0) NLOG_DEBUG(kLogTarget, "cleanup console token store: removed={}", removed);
}

}  // namespace ndd::stores
