/*
 * Remembers in memory which migration a VM belongs to and passes the VM's status events to it.
 * MigrationLinks maps a VM to a migration id, and MigrationWatch keeps callbacks and quiet-period
 * deadlines per VM under one mutex. In both, a newer migration may take over a VM, and removal
 * needs the matching migration id, so late clean-up by the displaced one leaves its successor in
 * place.
 */
#include "stores/migrations.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::migrations";
}  // namespace

void MigrationLinks::register_migration_link(std::int32_t vm_id, core::Uuid migration_id) {
  auto links = links_.write();
  // The link is not recorded and the caller learns nothing; the lookups likewise answer as if no
  // link existed.
  if (links.poisoned()) {
    NLOG_ERROR(kLogTarget, "register_migration_link: link registry poisoned vm_id={} migration_id={}", vm_id,
               migration_id);
    return;
  }
  // try_emplace leaves an existing entry alone, so the warning can still print the previous id
  // before it is overwritten. Registering the same id again also takes that branch.
  auto [it, inserted] = links->try_emplace(vm_id, migration_id);
  if (!inserted) {
    NLOG_WARN(kLogTarget,
              "register_migration_link: displaced existing link vm_id={} prev_migration_id={} new_migration_id={}",
              vm_id, it->second, migration_id);
    it->second = migration_id;
  }
}

std::optional<core::Uuid> MigrationLinks::lookup_migration_link(std::int32_t vm_id) const {
  auto links = links_.read();
  if (links.poisoned()) return std::nullopt;
  auto it = links->find(vm_id);
  if (it == links->end()) return std::nullopt;
  return it->second;
}

bool MigrationLinks::has_migration_link(std::int32_t vm_id) const {
  auto links = links_.read();
  return !links.poisoned() && links->contains(vm_id);
}

void MigrationLinks::unregister_migration_link(std::int32_t vm_id, core::Uuid migration_id) {
  auto links = links_.write();
  if (links.poisoned()) return;
  auto it = links->find(vm_id);
  if (it == links->end()) return;
  // If A linked the VM and B then displaced it, A's unregister stops here and B's link stays.
  if (it->second != migration_id) {
    NLOG_DEBUG(kLogTarget,
               "unregister_migration_link: link belongs to another migration vm_id={} migration_id={} holder={}", vm_id,
               migration_id, it->second);
    return;
  }
  links->erase(it);
}

void MigrationWatch::subscribe(std::int32_t vm_id, core::Uuid migration_id, Sink sink, Closed closed) {
  // Declared outside the locked block so that the displaced subscriber's callback runs after the
  // unlock and may call back into this object without deadlock.
  Closed replaced;
  {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = sinks_.try_emplace(vm_id);
    // A migration that subscribes again just swaps its own callbacks; its old `closed` is not
    // called.
    if (!inserted && it->second.migration_id != migration_id) {
      NLOG_WARN(kLogTarget, "migration watch: vm_id={} taken over by migration {} from migration {}", vm_id,
                migration_id, it->second.migration_id);
      replaced = std::move(it->second.closed);
    }
    it->second = Subscriber{migration_id, std::move(sink), std::move(closed)};
  }
  if (replaced) replaced();
}

void MigrationWatch::unsubscribe(std::int32_t vm_id, const core::Uuid& migration_id) {
  std::unique_lock lock(mutex_);
  const auto it = sinks_.find(vm_id);
  // `closed` is not called here; it only tells a subscriber that another migration took over.
  if (it != sinks_.end() && it->second.migration_id == migration_id) sinks_.erase(it);
}

bool MigrationWatch::subscribed(std::int32_t vm_id) const {
  std::shared_lock lock(mutex_);
  return sinks_.contains(vm_id);
}

bool MigrationWatch::forward(const VmStatusEvent& event) const {
  // Copied under the lock and called after it, so a slow sink does not hold up subscribe. An event
  // already past the lookup can still reach the sink after unsubscribe has returned.
  Sink sink;
  {
    std::shared_lock lock(mutex_);
    const auto it = sinks_.find(event.vm_id);
    if (it == sinks_.end()) return false;
    sink = it->second.sink;
  }
  // An empty sink still counts as a subscriber, so the result is true.
  if (sink) sink(event);
  return true;
}

void MigrationWatch::set_quiet_period(std::int32_t vm_id, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  // Replaces any earlier deadline, even with a sooner one, and needs no subscription.
  quiet_[vm_id] = until;
}

bool MigrationWatch::in_quiet_period(std::int32_t vm_id) {
  // Exclusive although this is a query, because an expired entry is erased below. A deadline equal
  // to the current time counts as over.
  std::unique_lock lock(mutex_);
  const auto it = quiet_.find(vm_id);
  if (it == quiet_.end()) return false;
  if (it->second > std::chrono::steady_clock::now()) return true;
  quiet_.erase(it);
  return false;
}

}  // namespace ndd::stores
