// The boot media catalogue (storage.boot_media): data of the database, read whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::storage {

inline constexpr ColumnDecl kStorageBootMediaColumns[] = {{"id"}, {"name"}, {"src"}};
inline constexpr std::string_view kStorageBootMediaKey[] = {"id"};
inline constexpr TableDecl kStorageBootMedia{"storage", "boot_media", kStorageBootMediaColumns,
                                             kStorageBootMediaKey};

struct StorageBootMediaRow {
  std::int32_t id = 0;
  std::string name;
  std::string src;

  static Result<StorageBootMediaRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every row, in the order the database returns them (no order is promised).
Result<std::vector<StorageBootMediaRow>, DbError> list_boot_media(Tx& tx);

}  // namespace ndd::db::entities::storage
