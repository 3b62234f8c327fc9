// An edge router's row: registered once its service VM was created, taken back when that VM could
// not be started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::edge {

struct EdgeRegistration {
  std::string edge_id;  // UUID text
  std::int32_t vm_id = 0;
  std::int32_t owner = 0;
  std::optional<std::int32_t> vdc_id;
  bool gi_object = false;
};

// Inserts the edge row (modified now).
Result<void, DbError> edge_register(Tx& tx, const EdgeRegistration& edge);

// Removes the edge row of that id while it still belongs to `vm_id`; whether one went.
Result<bool, DbError> edge_unregister(Tx& tx, const std::string& edge_id, std::int32_t vm_id);

}  // namespace ndd::db::entities::edge
