// vms-snapshot-remove: one snapshot of a VM, named by its short name, destroyed by the storage
// agent of the node serving the VM's pool; the VM may run. The VM is locked until the agent's
// reply, whose reply area deletes the snapshot's records and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsSnapshotRemoveParams {
  std::int32_t vm_id = 0;
  std::string snapshot_name;  // ASCII letters, digits, "_" and "."

  static constexpr auto kFields =
      params::record<VmsSnapshotRemoveParams>("Params", params::field("vm_id", &VmsSnapshotRemoveParams::vm_id),
                                              params::field("snapshot_name", &VmsSnapshotRemoveParams::snapshot_name))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_snapshot_remove(frame::RouteContext& ctx,
                                                                VmsSnapshotRemoveParams params);
// Its route row, "vms-snapshot-remove".
extern const frame::RouteRow kVmsSnapshotRemoveRoute;

}  // namespace ndd::methods::vm
