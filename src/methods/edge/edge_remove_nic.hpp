// edge-remove-nic: takes one port off a stopped edge router's service VM (hardware version 4 or
// later) through the storage agent of the node serving the VM's pool, as a command of its own
// whose reply answers the client. The VM is locked (when free) before the command goes out; the
// port stays in the database until the agent confirms it took it off, and a command that cannot
// go out leaves no record and releases only a lock the request took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeRemoveNicParams {
  std::string edge_id;
  std::int32_t port_id = 0;

  static constexpr auto kFields =
      params::record<EdgeRemoveNicParams>("Params", params::field("edge_id", &EdgeRemoveNicParams::edge_id),
                                          params::field("port_id", &EdgeRemoveNicParams::port_id))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_remove_nic(frame::RouteContext& ctx, EdgeRemoveNicParams params);
// Its route row, "edge-remove-nic".
extern const frame::RouteRow kEdgeRemoveNicRoute;

}  // namespace ndd::methods::edge
