// pd-use: asks the node-side agent of one node to take a disk into use by the cluster
// ("disk-use"); the node-side reply area records the serial it is online under, releases the
// disk's guard and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdUseParams {
  std::int32_t node_id = 0;
  std::string path;
  std::int32_t blocksize = 4096;
  std::optional<std::string> serial_number;
  std::optional<nlohmann::json> target;

  static constexpr auto kFields =
      params::record<PdUseParams>("Params", params::field("node_id", &PdUseParams::node_id),
                                  params::field("path", &PdUseParams::path),
                                  params::defaulted("blocksize", &PdUseParams::blocksize),
                                  params::field("serial_number", &PdUseParams::serial_number),
                                  params::field("target", &PdUseParams::target))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdUseParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// A text of one character or more, or a non-empty array of such texts.
bool target_is_valid(const nlohmann::json& target);

// In order: the feature (-24701), the path (-24702), the block size 512 or 4096 (-24703), the
// serial number (-24704), the target (-24705), the disk at the path not online already (-24706),
// the serial number held by no other disk of the node (-24707), the disk's guard free (-24504).
// Relayed, the guard held for the reply; a failed store or publish removes both records and
// frees the guard.
boost::asio::awaitable<frame::MethodResult> pd_use(frame::RouteContext& ctx, PdUseParams params);
// Its route row, "pd-use".
extern const frame::RouteRow kPdUseRoute;

}  // namespace ndd::methods::node
