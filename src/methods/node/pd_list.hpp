// pd-list: every physical disk the cluster database knows, keyed by its serial number, with its
// node, enclosure, pool, status, role, online mark, LEDs and time stamps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::db::entities::storage {
struct PdListRow;
}

namespace ndd::methods::node {

// No members: absent params, any object and an empty array; params given as null are refused.
struct PdListParams {
  static constexpr auto kFields = params::record<PdListParams>("Params");
  static Result<PdListParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The disk object of one row: the LEDs as 1 or 0, the vdev guids as decimal text.
nlohmann::json pd_list_entry(const db::entities::storage::PdListRow& row);

// feature.physical_disc_management off: -24201 before the database is read. A failed read: the
// masked DatabaseError.
boost::asio::awaitable<frame::MethodResult> pd_list(frame::RouteContext& ctx, PdListParams params);
// Its route row, "pd-list".
extern const frame::RouteRow kPdListRoute;

}  // namespace ndd::methods::node
