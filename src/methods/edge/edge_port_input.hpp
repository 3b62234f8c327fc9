// One network port an edge-create request asks for, as read from JSON, and the port entries of the
// edge's VM creation request built from those ports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "params/record.hpp"

namespace ndd::methods::edge {

struct NetworkPortInput {
  std::optional<std::int32_t> network_id;  // an integer or its text, blanks around it allowed
  std::optional<std::int32_t> slot;
  std::optional<std::string> address;
  std::optional<std::string> mac;
  std::optional<std::int32_t> ip_guard;  // true and false read as 1 and 0
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::vector<std::string>> address_v6;
  bool skip_v4 = false;
  bool skip_v6 = false;

  static constexpr auto kFields =
      params::record<NetworkPortInput>(
          "NetworkPortInput",
          params::field("network_id", &NetworkPortInput::network_id,
                        &params::deserialize_opt_i32_from_number_or_string),
          params::field("slot", &NetworkPortInput::slot), params::field("address", &NetworkPortInput::address),
          params::field("mac", &NetworkPortInput::mac),
          params::field("ip_guard", &NetworkPortInput::ip_guard, &params::deserialize_i32_lenient),
          params::field("ratelimit_mbits", &NetworkPortInput::ratelimit_mbits),
          params::field("address_v6", &NetworkPortInput::address_v6),
          params::defaulted("skip_v4", &NetworkPortInput::skip_v4),
          params::defaulted("skip_v6", &NetworkPortInput::skip_v6))
          .refusing_repeated_keys();
};

// One entry: an object member by member (other keys passed over), or an array by position, in
// which `slot`, `address`, `mac` and `ratelimit_mbits` (positions 1, 2, 3 and 5) must be given,
// null allowed, and the others may be left off at the end. Failure: the decoder's text.
Result<NetworkPortInput, std::string> read_network_port_input(const nlohmann::json& entry);

// The entries as port objects, in order: every member that is present (an absent one is left
// out, never null) and both skip flags; nothing is checked or changed.
std::vector<nlohmann::json> edge_port_inputs_to_json(std::span<const NetworkPortInput> ports);

}  // namespace ndd::methods::edge
