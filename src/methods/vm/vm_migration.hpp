// vm-migration: copies a stopped VM's root dataset to another pool by a send-receive between the
// storage agents of the two pools' nodes; the storage agents' reply area answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmMigrationParams {
  std::int32_t vm_id = 0;
  std::string migration_pool;

  static constexpr auto kFields =
      params::record<VmMigrationParams>("Params", params::field("vm_id", &VmMigrationParams::vm_id),
                                        params::field("migration_pool", &VmMigrationParams::migration_pool))
          .positional_in_full()
          .refusing_repeated_keys();
  // A pool is named z and two digits.
  std::optional<std::string> validate() const;
};

// Refused while a migration of the VM is accepted or running, and to a caller who is not
// unrestricted (-25300). The VM's status is claimed (1 or 10 to 18) and the VM locked for the
// copy; relayed.
boost::asio::awaitable<frame::MethodResult> vm_migration(frame::RouteContext& ctx, VmMigrationParams params);
// Its route row, "vm-migration".
extern const frame::RouteRow kVmMigrationRoute;

}  // namespace ndd::methods::vm
