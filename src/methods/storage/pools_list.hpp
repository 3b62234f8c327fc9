// pools-list: the storage agent of one node is asked about the pools it sees; the client's
// request goes to it unchanged and its answer comes back through the storage reply area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::storage {

struct PoolsListParams {
  std::int32_t node_id = 0;  // 1..99, also under the key "nodeId"

  static constexpr auto kFields =
      params::record<PoolsListParams>("Params", params::aliased("node_id", "nodeId", &PoolsListParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// Relayed. A scoped caller: Authz; a node the cluster manager does not list: PoolsListNodeNotFound;
// a failed node query or publish: PoolsListRelayFailed.
boost::asio::awaitable<frame::MethodResult> pools_list(frame::RouteContext& ctx, PoolsListParams params);
// Its route row, "pools-list".
extern const frame::RouteRow kPoolsListRoute;

}  // namespace ndd::methods::storage
