// The parameter record of the node lists that take at most one node: node-cpu-cores,
// node-hw-list and portgroup-list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "params/record.hpp"

namespace ndd::methods::node {

struct NodeFilterParams {
  std::optional<std::int32_t> node_id;  // 0..99; none: every node

  // A node id given twice is refused, not read as its last value.
  static constexpr auto kFields =
      params::record<NodeFilterParams>("Params", params::field("node_id", &NodeFilterParams::node_id))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

}  // namespace ndd::methods::node
