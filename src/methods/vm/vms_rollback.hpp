// vms-rollback: a stopped VM back to one of its snapshots, named by its short name, done by the
// storage agent of the node serving the VM's pool. The VM is locked until the agent's reply, whose
// reply area brings the database in line with the snapshot and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsRollbackParams {
  std::int32_t vm_id = 0;
  std::string snapshot_name;  // ASCII letters, digits, "_" and "."

  static constexpr auto kFields =
      params::record<VmsRollbackParams>("Params", params::field("vm_id", &VmsRollbackParams::vm_id),
                                        params::field("snapshot_name", &VmsRollbackParams::snapshot_name))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_rollback(frame::RouteContext& ctx, VmsRollbackParams params);
// Its route row, "vms-rollback".
extern const frame::RouteRow kVmsRollbackRoute;

}  // namespace ndd::methods::vm
