/*
 * Passes the migration question on to the overload that takes the stores' migration links.
 */
#include "callbacks/vi/dispatch_helpers.hpp"

#include "stores/request_stores.hpp"

namespace ndd::callbacks::vi {

bool vm_in_migration(const stores::RequestStores& stores, std::int32_t vm_id) {
  return vm_in_migration(stores.migration_links(), vm_id);
}

}  // namespace ndd::callbacks::vi
