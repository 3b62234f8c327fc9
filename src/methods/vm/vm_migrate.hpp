// vm-migrate: admits the migration of one VM, compute (type 1: the running VM to another node)
// or storage (type 2: a stopped VM's storage to another pool), records it, locks the VM, starts
// its pipeline in the background and answers at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmMigrateParams {
  std::int32_t vm_id = 0;
  std::int16_t migration_type = 0;
  std::optional<std::int32_t> target_node_id;
  std::optional<std::string> target_pool_id;
  std::optional<std::uint32_t> timeout_sec;
  std::optional<std::uint32_t> switchover_ms;

  static constexpr auto kFields =
      params::record<VmMigrateParams>("Params", params::field("vm_id", &VmMigrateParams::vm_id),
                                      params::field("migration_type", &VmMigrateParams::migration_type),
                                      params::field("target_node_id", &VmMigrateParams::target_node_id),
                                      params::field("target_pool_id", &VmMigrateParams::target_pool_id),
                                      params::field("timeout_sec", &VmMigrateParams::timeout_sec),
                                      params::field("switchover_ms", &VmMigrateParams::switchover_ms))
          .positional_at_least(2)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

// The checks in their order (VM, active migration, type and its parameters, access, lock, status,
// target), then the record (state accepted, owned by this instance), the VM lock and the pipeline.
// Answers {migration_id, vm_id, migration_type, accepted: true}.
boost::asio::awaitable<frame::MethodResult> vm_migrate(frame::RouteContext& ctx, VmMigrateParams params);
// Its route row, "vm-migrate".
extern const frame::RouteRow kVmMigrateRoute;

}  // namespace ndd::methods::vm
