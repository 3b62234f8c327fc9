/*
 * Sends one statement whose two data-modifying CTEs remove the rules beside the edge row;
 * PostgreSQL runs such CTEs to completion although the main DELETE never refers to them.
 */
#include "db/entities/edge/removal.hpp"

#include <string_view>

#include "db/tx.hpp"

namespace ndd::db::entities::edge {

constexpr std::string_view kEdgeDeleteWithRules =
    "WITH delete_filter_rules AS (DELETE FROM network.edge_filter_rules WHERE edge_id = $1::uuid), "
    "delete_nat_rules AS (DELETE FROM network.edge_nat_rules WHERE edge_id = $1::uuid) "
    "DELETE FROM network.an_edge WHERE id = $1::uuid";

Result<void, DbError> edge_delete_with_rules(Tx& tx, const std::string& edge_id) {
  auto r = tx.execute(kEdgeDeleteWithRules, edge_id);
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::edge
