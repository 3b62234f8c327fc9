#include "methods/edge/edge_port_input.hpp"

#include <array>

#include <fmt/format.h>

namespace ndd::methods::edge {

using nlohmann::json;

namespace {
// The positions an array entry must give (null allowed): slot, address, mac, ratelimit_mbits.
constexpr std::array<std::size_t, 4> kRequiredPositions = {1, 2, 3, 5};
constexpr std::size_t kPortMembers = 9;
}  // namespace

Result<NetworkPortInput, std::string> read_network_port_input(const json& entry) {
  if (entry.is_array()) {
    for (const std::size_t position : kRequiredPositions)
      if (position >= entry.size())
        return unexpected(fmt::format("invalid length {}, expected struct NetworkPortInput with {} elements", position,
                                      kPortMembers));
  }
  return params::read_value<NetworkPortInput>(entry);
}

std::vector<json> edge_port_inputs_to_json(std::span<const NetworkPortInput> ports) {
  std::vector<json> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    json port = json::object();
    if (p.network_id) port["network_id"] = *p.network_id;
    if (p.slot) port["slot"] = *p.slot;
    if (p.address) port["address"] = *p.address;
    if (p.mac) port["mac"] = *p.mac;
    if (p.ip_guard) port["ip_guard"] = *p.ip_guard;
    if (p.ratelimit_mbits) port["ratelimit_mbits"] = *p.ratelimit_mbits;
    if (p.address_v6) port["address_v6"] = *p.address_v6;
    port["skip_v4"] = p.skip_v4;
    port["skip_v6"] = p.skip_v6;
    out.push_back(std::move(port));
  }
  return out;
}

}  // namespace ndd::methods::edge
