// edge-create: a new edge router, as a service VM the dispatcher creates through its own VM
// creation. The caller's networks and vDC are checked, the edge gets a broker user of its own,
// the client's job and the creation's job (its child, written before the creation runs) are
// stored, and a "vms-create" request runs through the router as the internal principal. The VM
// agent's reply registers the edge and answers the client; a creation that fails leaves no job
// and no broker user behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "methods/edge/edge_port_input.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

// An array of NetworkPortInput entries, objects or arrays.
params::Decoded<std::vector<NetworkPortInput>> read_network_port_inputs(const nlohmann::json& value);

struct EdgeCreateParams {
  std::vector<NetworkPortInput> network_ports;
  std::optional<std::int32_t> vdc_id;

  static constexpr auto kFields =
      params::record<EdgeCreateParams>(
          "Params", params::field("network_ports", &EdgeCreateParams::network_ports, &read_network_port_inputs),
          params::field("vdc_id", &EdgeCreateParams::vdc_id))
          .positional_in_full()
          .refusing_repeated_keys();
};

// The first-boot data of an edge VM: users, resolvers, host name, boot command and the script
// that writes its broker connection file. Values reach the script only as single-quoted words.
struct EdgeGuestInputs {
  std::string edge_id;
  std::string broker_password;  // the edge's own broker user's
  std::string ssh_authorized_key;
  std::string root_password_hash;
  std::optional<std::string> repo_uri;  // checked at load (is_edge_repo_uri)
};
nlohmann::json edge_guest_section(const EdgeGuestInputs& in);

boost::asio::awaitable<frame::MethodResult> edge_create(frame::RouteContext& ctx, EdgeCreateParams params);
// Its route row, "edge-create".
extern const frame::RouteRow kEdgeCreateRoute;

}  // namespace ndd::methods::edge
