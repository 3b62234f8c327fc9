// vm-snapshot-list: the snapshots of one VM as the database records them, read at once. A VM
// outside the caller's scope, or one that does not exist, has an empty list, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmSnapshotListParams {
  std::int32_t vm_id = 0;
  std::optional<nlohmann::json> objective;  // present and not null: keyed by guid, whatever the value

  static constexpr auto kFields =
      params::record<VmSnapshotListParams>("Params", params::field("vm_id", &VmSnapshotListParams::vm_id),
                                           params::field("objective", &VmSnapshotListParams::objective));
  std::optional<std::string> validate() const;
};

// An array in ascending creation time, or with `objective` an object keyed by snapshot guid.
boost::asio::awaitable<frame::MethodResult> vm_snapshot_list(frame::RouteContext& ctx, VmSnapshotListParams params);
// Its route row, "vm-snapshot-list".
extern const frame::RouteRow kVmSnapshotListRoute;

}  // namespace ndd::methods::vm
