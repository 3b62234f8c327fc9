/*
 * Reads the boot media table whole, with a statement built from its declaration on the first call
 * and kept for later ones.
 */
#include "db/entities/storage/boot_media.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<StorageBootMediaRow, DbError> StorageBootMediaRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Filled by position: swapping name and src would still compile.
    return StorageBootMediaRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name"),
                               field<std::string>(row, p, "src")};
  });
}

Result<std::vector<StorageBootMediaRow>, DbError> list_boot_media(Tx& tx) {
  static const std::string kListBootMedia = build_select(kStorageBootMedia, {});
  return read_all<StorageBootMediaRow>(tx, kListBootMedia);
}

}  // namespace ndd::db::entities::storage
