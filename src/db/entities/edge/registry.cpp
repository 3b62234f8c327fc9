/*
 * Each function runs one statement in the caller's transaction, so the edge row appears or goes
 * for other transactions only at its commit.
 */
#include "db/entities/edge/registry.hpp"

#include <string_view>

#include "db/tx.hpp"

namespace ndd::db::entities::edge {

constexpr std::string_view kEdgeRegister =
    "INSERT INTO network.an_edge (id, vm_id, modified, owner, vdc_id, gi_object)\n"
    "VALUES ($1::uuid, $2, now(), $3, $4, $5)";

// The vm_id condition spares a row that by now names another VM: no row matches then, and
// edge_unregister returns false instead of an error.
constexpr std::string_view kEdgeUnregister = "DELETE FROM network.an_edge WHERE id = $1::uuid AND vm_id = $2";

Result<void, DbError> edge_register(Tx& tx, const EdgeRegistration& edge) {
  auto r = tx.execute(kEdgeRegister, edge.edge_id, edge.vm_id, edge.owner, edge.vdc_id, edge.gi_object);
  if (!r) return unexpected(r.error());
  return {};
}

Result<bool, DbError> edge_unregister(Tx& tx, const std::string& edge_id, std::int32_t vm_id) {
  auto r = tx.execute(kEdgeUnregister, edge_id, vm_id);
  if (!r) return unexpected(r.error());
  return r->affected_rows() > 0;
}

}  // namespace ndd::db::entities::edge
