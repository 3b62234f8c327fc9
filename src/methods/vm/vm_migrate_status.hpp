// vm-migrate-status: one migration's record, compute or storage, by the id vm-migrate answered.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmMigrateStatusParams {
  std::string migration_id;

  static constexpr auto kFields =
      params::record<VmMigrateStatusParams>("Params", params::field("migration_id", &VmMigrateStatusParams::migration_id))
          .positional_in_full();
  // The id is a UUID in one of its four written forms, else "vm_migrate_status_bad_uuid".
  std::optional<std::string> validate() const;
};

// Answers the record's fifteen columns (times in whole seconds since the epoch); a caller who is
// not unrestricted sees only migrations of VMs in the vDCs of its grants.
boost::asio::awaitable<frame::MethodResult> vm_migrate_status(frame::RouteContext& ctx, VmMigrateStatusParams params);
// Its route row, "vm-migrate-status".
extern const frame::RouteRow kVmMigrateStatusRoute;

}  // namespace ndd::methods::vm
