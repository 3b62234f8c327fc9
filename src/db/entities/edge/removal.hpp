// The rows of a removed edge router: its firewall rules, its NAT rules and its edge row.
#pragma once

#include <string>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::edge {

// Deletes the edge's filter and NAT rules and its row in one statement: all go or none. An edge
// already gone deletes nothing and succeeds; a text that is no UUID fails.
Result<void, DbError> edge_delete_with_rules(Tx& tx, const std::string& edge_id);

}  // namespace ndd::db::entities::edge
