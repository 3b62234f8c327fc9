// The migration link registry: which migration currently moves a VM's storage, so that the
// storage agent's replies and progress, which name only the VM, reach that migration.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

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

}  // namespace ndd::stores
