// What pools-list and pools-get share: the client's request relayed unchanged to the storage
// agent of one node known to the cluster manager, answered later by the storage reply area.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "error/storage.hpp"

namespace ndd::methods::storage {

// The refusals of one of the two methods; the frame's method is the job's method and the log
// lines' prefix.
struct PoolRelayNames {
  error::StorageError (*relay_failed)(std::string text);
  error::StorageError (*node_not_found)();
};

// Unrestricted callers only (Authz); the node must be listed by the cluster manager (enabled or
// not): NodeNotFound; a failed node query or publish: RelayFailed with its text. A store failure
// is returned as it is. Relayed: the job (StorageRelayContext{false, node_id}) waits for the reply.
boost::asio::awaitable<frame::MethodResult> relay_pool_query(frame::RouteContext& ctx, std::int32_t node_id,
                                                                  const PoolRelayNames& names);

// The validator's text of a node id outside 1..99; none when it fits.
std::optional<std::string> node_id_failure(std::int32_t node_id);

}  // namespace ndd::methods::storage
