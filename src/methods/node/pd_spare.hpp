// pd-spare: asks the node-side agent of one node to make a disk a hot spare ("disk-spare"); the
// node-side reply area records the disk's new role, releases its guard and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdSpareParams {
  std::int32_t node_id = 0;
  std::string path;
  bool force = false;

  static constexpr auto kFields =
      params::record<PdSpareParams>("Params", params::field("node_id", &PdSpareParams::node_id),
                                    params::field("path", &PdSpareParams::path),
                                    params::defaulted("force", &PdSpareParams::force))
          .positional_at_least(2);
  std::optional<std::string> validate() const;
  static Result<PdSpareParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// In order: the feature (-24501), the path (-24502), a disk recorded as spare already (-24503),
// the disk's guard free (-24504). Relayed with `force` as given, the guard held for the reply; a
// failed store or publish removes both records and frees the guard.
boost::asio::awaitable<frame::MethodResult> pd_spare(frame::RouteContext& ctx, PdSpareParams params);
// Its route row, "pd-spare".
extern const frame::RouteRow kPdSpareRoute;

}  // namespace ndd::methods::node
