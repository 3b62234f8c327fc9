// pools-get: the storage agent of one node is asked about the pools it sees; the client's
// request goes to it unchanged and its answer comes back through the storage reply area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::storage {

struct PoolsGetParams {
  std::int32_t node_id = 0;  // 1..99, also under the key "nodeId"

  static constexpr auto kFields =
      params::record<PoolsGetParams>("Params", params::aliased("node_id", "nodeId", &PoolsGetParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Relayed. A scoped caller: Authz; a node the cluster manager does not list: PoolsGetNodeNotFound;
// a failed node query or publish: PoolsGetRelayFailed.
boost::asio::awaitable<frame::MethodResult> pools_get(frame::RouteContext& ctx, PoolsGetParams params);
// Its route row, "pools-get".
extern const frame::RouteRow kPoolsGetRoute;

}  // namespace ndd::methods::storage
