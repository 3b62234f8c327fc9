// vm-remove-disk: removes one disk from a stopped VM (status 1 or 10) of hardware version 4 whose
// pool is consuming. A disk a snapshot still holds is only marked on hold (hidden from the VM) and
// answered at once; any other is removed by the storage agent of the node serving the VM's pool,
// the VM locked meanwhile. The agent's reply deletes the disk's rows, releases the lock and
// answers the client. Every failure after the lock releases it and removes the pending records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmRemoveDiskParams {
  std::int32_t vm_id = 0;
  std::string disk_guid;

  static constexpr auto kFields =
      params::record<VmRemoveDiskParams>("Params", params::field("vm_id", &VmRemoveDiskParams::vm_id),
                                         params::field("disk_guid", &VmRemoveDiskParams::disk_guid))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vm_remove_disk(frame::RouteContext& ctx, VmRemoveDiskParams params);
// Its route row, "vm-remove-disk".
extern const frame::RouteRow kVmRemoveDiskRoute;

}  // namespace ndd::methods::vm
