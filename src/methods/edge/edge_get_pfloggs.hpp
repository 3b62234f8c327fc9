// edge-get-pfloggs: asks one running edge router for its packet filter's log over a period; the
// router's answer, taken only from that edge, is the client's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeGetPfloggsParams {
  std::string edge_id;
  std::optional<std::int64_t> limit;      // 0 to 9999
  std::optional<std::int64_t> ts_start;   // Unix seconds, at least 0
  std::optional<std::int64_t> ts_finish;  // Unix seconds, at least 0

  static constexpr auto kFields =
      params::record<EdgeGetPfloggsParams>("Params", params::field("edge_id", &EdgeGetPfloggsParams::edge_id),
                                           params::field("limit", &EdgeGetPfloggsParams::limit),
                                           params::field("ts_start", &EdgeGetPfloggsParams::ts_start),
                                           params::field("ts_finish", &EdgeGetPfloggsParams::ts_finish))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_get_pfloggs(frame::RouteContext& ctx, EdgeGetPfloggsParams params);
// Its route row, "edge-get-pfloggs".
extern const frame::RouteRow kEdgeGetPfloggsRoute;

}  // namespace ndd::methods::edge
