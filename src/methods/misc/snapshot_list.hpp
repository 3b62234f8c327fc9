// snapshot-list: every VM snapshot the caller may see, grouped by VM, read at once. An
// unrestricted caller sees every VM's; anyone else those of the VMs of the VDCs it holds a
// VDC-scoped role in (and that have a status map row).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::misc {

// No parameters: absent, null, any object or an empty array.
struct SnapshotListParams {
  static constexpr auto kFields = params::record<SnapshotListParams>("Params");
};

// {"<vm id>": {"<snapshot guid>": {creation_time, guid, name, size}}}, keys in text order.
// A failed read: SnapshotListDbError (-4107) with its text.
boost::asio::awaitable<frame::MethodResult> snapshot_list(frame::RouteContext& ctx, SnapshotListParams params);
// Its route row, "snapshot-list".
extern const frame::RouteRow kSnapshotListRoute;

}  // namespace ndd::methods::misc
