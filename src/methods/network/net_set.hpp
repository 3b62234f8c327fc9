// net-set: renames a network (or clears its name) and stamps its `modified`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::network {

struct NetSetParams {
  // Absent: no change; none (null or ""): cleared; otherwise stored as given.
  std::optional<std::optional<std::string>> name;

  static constexpr auto kFields = params::record<NetSetParams>("NetSetParams").refusing_repeated_keys();
  // An object by key or an array of at most one element; a name only of white space is refused.
  static params::Decoded<NetSetParams> read(const nlohmann::json& v);
};

struct NetSetMethodParams {
  std::int32_t id = 0;
  NetSetParams params;

  static constexpr auto kFields =
      params::record<NetSetMethodParams>("Params", params::field("id", &NetSetMethodParams::id),
                                         params::field("params", &NetSetMethodParams::params, &NetSetParams::read))
          .positional_in_full()
          .refusing_repeated_keys();
  // Absent or null params: "No param id"; then the fields; then `id` of 0 or more.
  static Result<NetSetMethodParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> net_set(frame::RouteContext& ctx, NetSetMethodParams params);
// Its route row, "net-set".
extern const frame::RouteRow kNetSetRoute;

}  // namespace ndd::methods::network
