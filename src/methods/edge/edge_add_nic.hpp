// edge-add-nic: adds one interface (positions 1 to 4, the VM's slots 5 to 8) to a stopped edge
// router's service VM, on a network of the VM's vDC. The port with its MAC and addresses is
// written in one transaction; then the VM is locked (when free) and the storage agent of the node
// serving its pool gets the VM with the new port, as a command of its own whose reply answers the
// client and releases the lock. Any failure after the commit removes the port again, releases only
// a lock the request took and leaves no record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct EdgeAddNicParams {
  std::string edge_id;
  std::int32_t network_id = 0;
  std::int32_t slot = 0;  // the interface position
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::int32_t> ip_guard;
  std::optional<std::string> address;
  std::optional<std::string> mac;
  std::optional<std::vector<std::string>> address_v6;
  bool skip_v4 = false;
  bool skip_v6 = false;

  static constexpr auto kFields =
      params::record<EdgeAddNicParams>(
          "Params", params::field("edge_id", &EdgeAddNicParams::edge_id),
          params::field("network_id", &EdgeAddNicParams::network_id, &params::deserialize_i32_from_int_or_string),
          params::field("slot", &EdgeAddNicParams::slot),
          params::field("ratelimit_mbits", &EdgeAddNicParams::ratelimit_mbits),
          params::field("ip_guard", &EdgeAddNicParams::ip_guard, &params::deserialize_i32_lenient),
          params::field("address", &EdgeAddNicParams::address), params::field("mac", &EdgeAddNicParams::mac),
          params::field("address_v6", &EdgeAddNicParams::address_v6),
          params::defaulted("skip_v4", &EdgeAddNicParams::skip_v4),
          params::defaulted("skip_v6", &EdgeAddNicParams::skip_v6))
          .positional_at_least(3)
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> edge_add_nic(frame::RouteContext& ctx, EdgeAddNicParams params);
// Its route row, "edge-add-nic".
extern const frame::RouteRow kEdgeAddNicRoute;

}  // namespace ndd::methods::edge
