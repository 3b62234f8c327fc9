/*
 * Either sign is enough: a migration watch subscribed to the VM or an existing link.
 */
#include "callbacks/vm/dispatch_helpers.hpp"

#include "stores/request_stores.hpp"

namespace ndd::callbacks::vm {

bool vm_in_migration(const stores::RequestStores& stores, std::int32_t vm_id) {
  return stores.migration_watch().subscribed(vm_id) || stores.migration_links().has_migration_link(vm_id);
}

}  // namespace ndd::callbacks::vm
