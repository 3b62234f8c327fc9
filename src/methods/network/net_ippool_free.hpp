// net-ippool-free: for every network the caller may see, the free addresses of its IPv4 pool and
// how many IPv6 addresses its prefix still offers (-1: too many to count); with `objective` keyed
// by network id.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::network {

struct NetIppoolFreeParams {
  // Present and not null: the result is an object keyed by network id.
  std::optional<nlohmann::json> objective;

  static constexpr auto kFields =
      params::record<NetIppoolFreeParams>("Params", params::field("objective", &NetIppoolFreeParams::objective))
          .refusing_repeated_keys();
};

boost::asio::awaitable<frame::MethodResult> net_ippool_free(frame::RouteContext& ctx, NetIppoolFreeParams params);
// Its route row, "net-ippool-free".
extern const frame::RouteRow kNetIppoolFreeRoute;

}  // namespace ndd::methods::network
