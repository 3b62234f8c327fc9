// pd-unspare: asks the node-side agent of one node to stop holding a disk as a hot spare
// ("disk-unspare"); the node-side reply area records the disk's new role, releases its guard and
// answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdUnspareParams {
  std::int32_t node_id = 0;
  std::string path;

  static constexpr auto kFields =
      params::record<PdUnspareParams>("Params", params::field("node_id", &PdUnspareParams::node_id),
                                      params::field("path", &PdUnspareParams::path))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdUnspareParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// In order: the feature (-24601), the path (-24602), a disk whose recorded role is another than
// the spare role (-24603; no disk, no role or no spare role in the dictionary pass), the disk's
// guard free (-24504). Relayed, the guard held for the reply; a failed store or publish removes
// both records and frees the guard.
boost::asio::awaitable<frame::MethodResult> pd_unspare(frame::RouteContext& ctx, PdUnspareParams params);
// Its route row, "pd-unspare".
extern const frame::RouteRow kPdUnspareRoute;

}  // namespace ndd::methods::node
