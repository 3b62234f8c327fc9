// The migration link registry: which migration currently moves a VM's storage, so that the
// storage agent's replies and progress, which name only the VM, reach that migration; and the
// migration watch: the VM agent's status events of a VM being moved, and the quiet period after
// the move during which the VM's observed status still belongs to the migration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "stores/poison_lock.hpp"

namespace ndd::stores {

// Lookups share the lock, registration and removal take it alone. No operation fails; once a
// writer failed inside the lock the registry stays unusable: registration logs an error and
// stores nothing, lookups find nothing, removal does nothing.
class MigrationLinks {
 public:
  using Map = std::unordered_map<std::int32_t, core::Uuid>;

  // Links the VM to the migration, replacing (with a warning) the link it had.
  void register_migration_link(std::int32_t vm_id, core::Uuid migration_id);
  std::optional<core::Uuid> lookup_migration_link(std::int32_t vm_id) const;
  bool has_migration_link(std::int32_t vm_id) const;
  // Removes the VM's link only while it still names `migration_id`: a pipeline that ends after a
  // newer migration of the VM took over its link leaves that link alone.
  void unregister_migration_link(std::int32_t vm_id, core::Uuid migration_id);

  // For tests of a writer failing inside the lock.
  PoisonSharedGuarded<Map>::Exclusive write() { return links_.write(); }

 private:
  PoisonSharedGuarded<Map> links_;
};

// A VM agent's status event as a running migration receives it.
struct VmStatusEvent {
  std::int32_t vm_id = 0;
  std::int32_t status = 0;    // 0 or more
  std::int32_t progress = 0;  // 0 to 100
  nlohmann::json data;        // null when the event has none
};

// Lookups share the lock; nothing here waits for a subscriber.
class MigrationWatch {
 public:
  // Never waits (a receiver that is gone drops the event).
  using Sink = std::function<void(const VmStatusEvent&)>;
  // Tells a subscriber its events go elsewhere now; never waits.
  using Closed = std::function<void()>;

  // The VM's events go to the migration that subscribed last: one it replaces is told (`closed`,
  // outside the lock) that its channel closed.
  void subscribe(std::int32_t vm_id, core::Uuid migration_id, Sink sink, Closed closed = {});
  // Only while the VM's subscription is still the migration's: one that ends after a newer
  // migration of the VM took over leaves that one alone.
  void unsubscribe(std::int32_t vm_id, const core::Uuid& migration_id);
  bool subscribed(std::int32_t vm_id) const;
  // Hands the event to the VM's subscriber, outside the lock: true when the VM has one.
  bool forward(const VmStatusEvent& event) const;

  void set_quiet_period(std::int32_t vm_id, std::chrono::steady_clock::time_point until);
  // The VM's quiet period has not ended; an ended one is removed.
  bool in_quiet_period(std::int32_t vm_id);

 private:
  struct Subscriber {
    core::Uuid migration_id;
    Sink sink;
    Closed closed;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int32_t, Subscriber> sinks_;
  std::unordered_map<std::int32_t, std::chrono::steady_clock::time_point> quiet_;
};

}  // namespace ndd::stores
