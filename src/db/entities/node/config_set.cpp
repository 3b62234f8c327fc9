/*
 * Stores the configuration values that nodes report, one upsert per value, and lists the ids and
 * host names of the nodes. The upsert finds the node by host name inside the statement, so callers
 * need no id.
 */
#include "db/entities/node/config_set.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::node {

// The value is bound twice, as $4 for the insert and $5 for the update; the two must stay equal,
// or the stored value would depend on whether the row existed.
constexpr std::string_view kUpsertConfigSet =
    "WITH node_id_req AS ( SELECT id FROM node.node WHERE hostname = $1 ) INSERT INTO node.config_set (node_id, "
    "config_class_id, config_item_id, config_item_value, last_seen) VALUES ((SELECT id FROM node_id_req LIMIT 1), "
    "$2, $3, $4, now()) ON CONFLICT (node_id, config_class_id, config_item_id) DO UPDATE SET config_item_value = $5, "
    "last_seen = now()";

constexpr std::string_view kFetchNodeMap = "SELECT id, hostname FROM node.node";

Result<void, DbError> upsert_node_config_value(Tx& tx, std::string_view hostname, std::int32_t class_id,
                                               std::int32_t item_id, std::string_view value) {
  auto done = rows_affected(tx, kUpsertConfigSet, hostname, class_id, item_id, value, value);
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

Result<NodeMapRow, DbError> NodeMapRow::decode(const Row& row, std::string_view p) {
  return decoding(
      [&] { return NodeMapRow{field<std::int32_t>(row, p, "id"), field<std::optional<std::string>>(row, p, "hostname")}; });
}

Result<std::vector<NodeMapRow>, DbError> fetch_node_map(Tx& tx) { return read_all<NodeMapRow>(tx, kFetchNodeMap); }

}  // namespace ndd::db::entities::node
