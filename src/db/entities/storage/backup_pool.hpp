// The pools a backup dataset lives on: a pool by name with its serving node, the consuming pool
// with the most free space that can hold a new dataset, and the pool a node receives a restore in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::storage {

struct BackupPoolRow {
  std::string guid;  // decimal text
  std::string name;
  std::optional<std::string> lif;  // the address without prefix length
  bool consuming = false;
  std::optional<std::int32_t> current_node;

  static Result<BackupPoolRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The pool of that name, or nothing.
Result<std::optional<BackupPoolRow>, DbError> fetch_backup_pool(Tx& tx, std::string_view name);

struct BackupPoolChoiceRow {
  std::string guid;
  std::string name;
  std::int32_t current_node = 0;
  std::int64_t free_bytes = 0;

  static Result<BackupPoolChoiceRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The consuming pool with a serving node and the most free bytes (size less its recent capacity
// use), holding at least `required` bytes when given; nothing when none qualifies.
Result<std::optional<BackupPoolChoiceRow>, DbError> choose_backup_pool(Tx& tx, std::optional<std::int64_t> required);

// The pool a restore on `node_id` is received into: its first consuming pool in guid order.
struct RestorePoolRow {
  std::string guid;  // decimal text
  std::string name;

  static Result<RestorePoolRow, DbError> decode(const Row& row, std::string_view prefix);
};
Result<std::optional<RestorePoolRow>, DbError> fetch_restore_pool(Tx& tx, std::int32_t node_id);

}  // namespace ndd::db::entities::storage
