// Pools as the cluster's overviews read them: which node serves each pool with its fill level
// (the pool map), and the health and newest capacity sample of every pool (the periodic timer's
// status map). Reads only; one statement each, without parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::storage {

// One pool that has a capacity sample. A NULL capacity_pct or consuming fails the decode.
struct PoolMapRow {
  std::string guid;  // decimal text
  std::optional<std::string> name;
  std::int32_t capacity_pct = 0;
  std::optional<std::int32_t> node_id;  // current_node
  std::optional<std::string> health;
  std::optional<std::int64_t> size;
  bool consuming = false;

  static Result<PoolMapRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every pool with a capacity sample, once, with its newest sample; ordered by guid.
Result<std::vector<PoolMapRow>, DbError> fetch_pool_map(Tx& tx);

struct PoolHealthRow {
  std::string guid;  // decimal text
  std::optional<std::string> health;

  static Result<PoolHealthRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every pool's health as stored.
Result<std::vector<PoolHealthRow>, DbError> list_pool_health(Tx& tx);

// A named pool with its newest capacity sample, or none (both absent).
struct PoolCapacityRow {
  std::string name;
  std::optional<std::int32_t> capacity_pct;
  std::optional<std::int64_t> ts;  // the sample's time, whole seconds since the Unix epoch

  static Result<PoolCapacityRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every pool that has a name; a pool without one cannot be keyed by it and is left out.
Result<std::vector<PoolCapacityRow>, DbError> list_pool_capacity(Tx& tx);

}  // namespace ndd::db::entities::storage
