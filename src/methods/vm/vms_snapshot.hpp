// vms-snapshot: a named snapshot of a VM's storage, taken by the storage agent of the node serving
// the VM's pool (cold when the VM is stopped, hot otherwise: only the log line differs). The VM is
// locked until the agent's reply, whose reply area records the snapshot and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsSnapshotParams {
  std::int32_t vm_id = 0;
  std::string snapshot_name;  // ASCII letters, digits and "_"

  static constexpr auto kFields =
      params::record<VmsSnapshotParams>("Params", params::field("vm_id", &VmsSnapshotParams::vm_id),
                                        params::field("snapshot_name", &VmsSnapshotParams::snapshot_name))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_snapshot(frame::RouteContext& ctx, VmsSnapshotParams params);
// Its route row, "vms-snapshot".
extern const frame::RouteRow kVmsSnapshotRoute;

}  // namespace ndd::methods::vm
