// pd-unuse: asks the node-side agent of one node to give a disk up ("disk-unuse"), the disk named
// by its device path, by the serial it is online under, or both; the node-side reply area clears
// its online mark, releases the disk's guard and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdUnuseParams {
  std::int32_t node_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> path;

  static constexpr auto kFields =
      params::record<PdUnuseParams>("Params", params::field("node_id", &PdUnuseParams::node_id),
                                    params::field("serial_number", &PdUnuseParams::serial_number),
                                    params::field("path", &PdUnuseParams::path))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdUnuseParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// In order: the feature (-24801), an identifier given (-24802), the path (-24803), the serial
// number (-24804), the disk's guard free (-24504). The disk is looked up by path when one is
// given, else by serial number; an unknown disk is no error. Relayed, the guard held for the
// reply; a failed store or publish removes both records and frees the guard.
boost::asio::awaitable<frame::MethodResult> pd_unuse(frame::RouteContext& ctx, PdUnuseParams params);
// Its route row, "pd-unuse".
extern const frame::RouteRow kPdUnuseRoute;

}  // namespace ndd::methods::node
