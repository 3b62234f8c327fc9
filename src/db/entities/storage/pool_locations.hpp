// Where each located pool is: its node, name and guid, as the golden image clone listing keys the
// pools the storage agents report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::storage {

struct PoolLocationRow {
  std::int32_t node_id = 0;
  std::string name;
  std::string guid;
};

// Every pool with a current node and a name, in no order.
Result<std::vector<PoolLocationRow>, DbError> fetch_pool_locations(Tx& tx);

}  // namespace ndd::db::entities::storage
