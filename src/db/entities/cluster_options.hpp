// Reading the operator's cluster option rows.
#pragma once

#include <map>
#include <string>

#include "core/result.hpp"
#include "db/error.hpp"

namespace pqxx {
class connection_base;
}

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities {

using ClusterOptionRows = std::map<std::string, std::string>;

// Key -> value text of management.cluster_options. A NULL value reads as the empty text; a row
// with a NULL or empty key is skipped; a repeated key keeps the later row. With
// `lowercase_only` only keys that begin with a lower-case ASCII letter are read. Nothing is
// logged here; a failed query returns its DbError unchanged.
Result<ClusterOptionRows, DbError> load_cluster_options(Tx& tx, bool lowercase_only);

// The same read on a plain connection, in a read-only transaction of its own.
Result<ClusterOptionRows, DbError> load_cluster_options(pqxx::connection_base& conn,
                                                         bool lowercase_only);

}  // namespace ndd::db::entities
