// pd-pools-status: asks the node-side agent of every online node, or of the one node named, for
// the status of its ZFS pools, waits for the answers for at most 60 seconds and answers the
// client itself with one flat array of status rows. A node that cannot be asked, does not answer
// in time or answers without usable data stands as one placeholder row marked UNAVAILABLE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdPoolsStatusParams {
  std::optional<std::int32_t> node_id;  // none: every online node

  static constexpr auto kFields =
      params::record<PdPoolsStatusParams>("Params", params::field("node_id", &PdPoolsStatusParams::node_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdPoolsStatusParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

inline constexpr std::chrono::seconds kPoolsStatusWait{60};

// A copy of one row of a node's answer; a top-level row (an object whose "depth" is the integer
// 0) without "node" gets "node": the node's id.
nlohmann::json tag_pool_status_entry(std::int32_t node_id, const nlohmann::json& entry);
// {"depth": 0, "health": "UNAVAILABLE", "node": node_id}
nlohmann::json degraded_pool_row(std::int32_t node_id);
// The rows of one node's answer: its tagged "/result/data" when "/result/code" is the integer 1
// and the data an array; else the node's placeholder row.
nlohmann::json pool_status_rows(std::int32_t node_id, const nlohmann::json& reply);

// The feature (-25002); without node_id the cluster manager's node list (-25003 when it cannot be
// read): enabled nodes that are not ONLINE get only their placeholder row. Every command goes out
// at once and each node's job and waiter are gone once its answer or its time is up, so a node's
// late answer reaches nobody. Rows of the nodes asked come in their order, then the placeholders
// of the enabled nodes that were not online, then those of the nodes that could not be asked.
boost::asio::awaitable<frame::MethodResult> pd_pools_status(frame::RouteContext& ctx,
                                                                 PdPoolsStatusParams params);
// Its route row, "pd-pools-status".
extern const frame::RouteRow kPdPoolsStatusRoute;

}  // namespace ndd::methods::node
