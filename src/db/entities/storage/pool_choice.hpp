// The automatic choice of a new VM's storage pool: the consuming pool with the lowest recent
// capacity use (a sample newer than one hour), optionally among named pools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::storage {

struct PoolChoiceRow {
  std::string guid;  // decimal text
  std::string name;
  std::optional<std::string> lif;  // the address without prefix length

  static Result<PoolChoiceRow, DbError> decode(const Row& row, std::string_view prefix);
};

Result<std::optional<PoolChoiceRow>, DbError> fetch_least_used_pool(Tx& tx);
// The same among the pools named `names`.
Result<std::optional<PoolChoiceRow>, DbError> fetch_least_used_pool_among(Tx& tx, const std::vector<std::string>& names);

}  // namespace ndd::db::entities::storage
