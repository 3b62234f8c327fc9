/*
 * Bounds the optional node id: 0 and 99 pass, -1 and 100 do not.
 */
#include "methods/node/node_filter.hpp"

namespace ndd::methods::node {

std::optional<std::string> NodeFilterParams::validate() const {
  if (node_id && (*node_id < 0 || *node_id > 99)) return params::range_failure("node_id", 0, 99, *node_id);
  return std::nullopt;
}

}  // namespace ndd::methods::node
