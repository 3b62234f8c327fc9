/*
 * Loads the option table into a map. The overload on a plain connection wraps it in a transaction
 * and a Tx, then calls the Tx overload, so both share one query and one set of row rules.
 */
#include "db/entities/cluster_options.hpp"

#include <string_view>

#include <pqxx/pqxx>

#include "db/tx.hpp"

namespace ndd::db::entities {

namespace {

constexpr std::string_view kSelectAll =
    "SELECT an_option, value FROM management.cluster_options ORDER BY 1";
constexpr std::string_view kSelectLowercase =
    "SELECT an_option, value FROM management.cluster_options WHERE an_option ~ '^[a-z]' ORDER BY 1";

}  // namespace

Result<ClusterOptionRows, DbError> load_cluster_options(Tx& tx, bool lowercase_only) {
  auto rows = tx.exec(lowercase_only ? kSelectLowercase : kSelectAll);
  if (!rows) return unexpected(rows.error());
  ClusterOptionRows options;
  for (const Row& row : *rows) {
    const auto key = row.raw("an_option");
    if (!key || key->empty()) continue;
    // A later row with the same key wins.
    options[std::string(*key)] = std::string(row.raw("value").value_or(std::string_view()));
  }
  return options;
}

Result<ClusterOptionRows, DbError> load_cluster_options(pqxx::connection_base& conn,
                                                         bool lowercase_only) {
  try {
    // Opened inside the try, since libpqxx reports failures by throwing. It is never committed,
    // which loses nothing for a read.
    pqxx::read_transaction work(conn);
    Tx::Backend backend{work, true};
    Tx tx(backend);
    return load_cluster_options(tx, lowercase_only);
  } catch (const std::exception& e) {
    return unexpected(from_pqxx(e));
  }
}

}  // namespace ndd::db::entities
