// pd-info: asks the node-side agent of one node for the details of one disk ("disk-info"); the
// node-side reply area answers the client with them and records the role the node reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdInfoParams {
  std::int32_t node_id = 0;
  std::string path;

  static constexpr auto kFields =
      params::record<PdInfoParams>("Params", params::field("node_id", &PdInfoParams::node_id),
                                   params::field("path", &PdInfoParams::path))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdInfoParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The feature (-24401), then the path (-24402). Relayed without a guard; a failed store or
// publish removes both records.
boost::asio::awaitable<frame::MethodResult> pd_info(frame::RouteContext& ctx, PdInfoParams params);
// Its route row, "pd-info".
extern const frame::RouteRow kPdInfoRoute;

}  // namespace ndd::methods::node
