// What the nodes reported of their configuration (node.config_set, one row per node, class and
// item) and the node map the node-side replies name their nodes by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

// Stores `value` as the item's value on the node of that host name (the row of node, class and
// item replaced). A host name no node has gives a NULL node id, which the table refuses.
Result<void, DbError> upsert_node_config_value(Tx& tx, std::string_view hostname, std::int32_t class_id,
                                               std::int32_t item_id, std::string_view value);

struct NodeMapRow {
  std::int32_t id = 0;
  std::optional<std::string> hostname;

  static Result<NodeMapRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const NodeMapRow&, const NodeMapRow&) = default;
};

// Every node's id and host name, in no defined order.
Result<std::vector<NodeMapRow>, DbError> fetch_node_map(Tx& tx);

}  // namespace ndd::db::entities::node
