// vms-disk-resize: grows one disk of a VM (a volume of its pool) to a new size in bytes: grow
// only, in whole MiB, by at least 1 MiB, not above the cluster's maximum disk size and within the
// vDC's storage quota. The VM is locked and the storage agent of the node serving its pool gets
// "filesystems-set" for the volume's volsize; its reply writes the size, releases the lock and
// answers the client. Every failure after the lock releases it and removes the pending records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsDiskResizeParams {
  std::int32_t id = 0;
  std::string disk_guid;
  std::int64_t size = 0;

  static constexpr auto kFields =
      params::record<VmsDiskResizeParams>("Params", params::field("id", &VmsDiskResizeParams::id),
                                          params::field("disk_guid", &VmsDiskResizeParams::disk_guid),
                                          params::field("size", &VmsDiskResizeParams::size))
          .positional_in_full()
          .refusing_repeated_keys();
  // The VM id is reported as vm_id.
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_disk_resize(frame::RouteContext& ctx, VmsDiskResizeParams params);
// Its route row, "vms-disk-resize".
extern const frame::RouteRow kVmsDiskResizeRoute;

}  // namespace ndd::methods::vm
