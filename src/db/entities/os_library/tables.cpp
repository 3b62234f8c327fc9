/*
 * Reads and writes the OS library sources and the grants that tie libraries and images to vDCs.
 * Each function runs its statements on the caller's Tx and hands a database error back unchanged,
 * so commit and rollback stay with the caller. Rows become structs through the decode methods,
 * which read columns by name, so each SELECT must list every column its row type asks for. The
 * last function runs nothing and only builds a condition for a larger query.
 */
#include "db/entities/os_library/tables.hpp"

#include <utility>

#include <fmt/format.h>

namespace ndd::db::entities::os_library {

Result<VmOsLibraryRow, DbError> VmOsLibraryRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // owner and last_sync are read as optionals because they can be NULL: a library may have no
    // owner, and create_os_library sets no last_sync.
    return VmOsLibraryRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name"),
                          field<std::string>(row, p, "base_url"), field<std::optional<std::int32_t>>(row, p, "owner"),
                          field<std::optional<Timestamp>>(row, p, "last_sync")};
  });
}

Result<VmLinkLibraryVdcRow, DbError> VmLinkLibraryVdcRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return VmLinkLibraryVdcRow{field<std::int32_t>(row, p, "os_library_id"), field<std::int32_t>(row, p, "vdc_id")};
  });
}

Result<VmLinkImageVdcRow, DbError> VmLinkImageVdcRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return VmLinkImageVdcRow{field<core::Uuid>(row, p, "os_profile_id"), field<std::int32_t>(row, p, "vdc_id")};
  });
}

constexpr std::string_view kFindOsLibraryById =
    "SELECT id, name, base_url, owner, last_sync FROM vm.os_library WHERE id = $1 LIMIT 1";

Result<std::optional<VmOsLibraryRow>, DbError> find_os_library_by_id(Tx& tx, std::int32_t id) {
  return read_one<VmOsLibraryRow>(tx, kFindOsLibraryById, id);
}

// With $2 NULL the first half of the OR is true and every id qualifies. With $2 = 7, library 7 is
// passed over, so a library that keeps its URL does not match itself. The cast gives the server a
// type for a parameter that may be NULL.
constexpr std::string_view kFindOsLibraryByBaseUrl =
    "SELECT id, name, base_url, owner, last_sync FROM vm.os_library "
    "WHERE base_url = $1 AND ($2::int4 IS NULL OR id <> $2) LIMIT 1";

Result<std::optional<VmOsLibraryRow>, DbError> find_os_library_by_base_url(Tx& tx, std::string_view base_url,
                                                                          std::optional<std::int32_t> exclude_id) {
  return read_one<VmOsLibraryRow>(tx, kFindOsLibraryByBaseUrl, base_url, exclude_id);
}

constexpr std::string_view kListOsLibraries =
    "SELECT id, name, base_url, owner, last_sync FROM vm.os_library ORDER BY id";

Result<std::vector<VmOsLibraryRow>, DbError> list_os_libraries(Tx& tx) {
  return read_all<VmOsLibraryRow>(tx, kListOsLibraries);
}

constexpr std::string_view kInsertOsLibrary =
    "INSERT INTO vm.os_library (name, base_url, owner) VALUES ($1, $2, $3) RETURNING id";
constexpr std::string_view kInsertLibraryVdcLink =
    "INSERT INTO vm.link_library_vdc (os_library_id, vdc_id) VALUES ($1, $2)";

Result<std::int32_t, DbError> create_os_library(Tx& tx, std::string_view name, std::string_view base_url,
                                                std::optional<std::int32_t> owner,
                                                const std::vector<std::int32_t>& vdc_ids) {
  // RETURNING hands back the generated id in the same statement, and the grants below need it as
  // their os_library_id.
  auto rows = tx.execute(kInsertOsLibrary, name, base_url, owner);
  if (!rows) return unexpected(std::move(rows.error()));
  auto first = rows->first();
  // An insert that succeeds but returns no row is reported as an error, since there is no id to go
  // on with.
  if (!first) return unexpected(DbError::not_inserted());
  auto id = decoding([&] { return field<std::int32_t>(*first, {}, "id"); });
  if (!id) return unexpected(std::move(id.error()));
  // An empty list creates the library without grants. The first grant that fails ends the loop and
  // its error is returned in place of the id.
  for (const auto vdc : vdc_ids) {
    auto link = rows_affected(tx, kInsertLibraryVdcLink, *id, vdc);
    if (!link) return unexpected(std::move(link.error()));
  }
  return *id;
}

constexpr std::string_view kUpdateOsLibrary = "UPDATE vm.os_library SET name = $2, base_url = $3 WHERE id = $1";

// The read comes first so that a missing id gives false instead of an error. The answer rests on
// that read; the row count of the UPDATE is checked only for failure.
Result<bool, DbError> update_os_library(Tx& tx, std::int32_t id, std::string_view name, std::string_view base_url) {
  auto found = find_os_library_by_id(tx, id);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return false;
  auto n = rows_affected(tx, kUpdateOsLibrary, id, name, base_url);
  if (!n) return unexpected(std::move(n.error()));
  return true;
}

constexpr std::string_view kSetOsLibraryLastSync = "UPDATE vm.os_library SET last_sync = $2 WHERE id = $1";

// The time comes from the caller, not from the database clock.
Result<std::uint64_t, DbError> set_os_library_last_sync(Tx& tx, std::int32_t id, Timestamp instant) {
  return rows_affected(tx, kSetOsLibraryLastSync, id, instant);
}

constexpr std::string_view kListLibraryVdcLinks =
    "SELECT os_library_id, vdc_id FROM vm.link_library_vdc WHERE os_library_id = $1";

// Reads full link rows and keeps just the vDC ids. An empty result does not tell a library without
// grants from an id that does not exist.
Result<std::vector<std::int32_t>, DbError> list_library_vdc_links(Tx& tx, std::int32_t library_id) {
  auto rows = read_all<VmLinkLibraryVdcRow>(tx, kListLibraryVdcLinks, library_id);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::int32_t> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.vdc_id);
  return out;
}

constexpr std::string_view kListAllLibraryVdcLinks = "SELECT os_library_id, vdc_id FROM vm.link_library_vdc";

// The rows come in no set order, so a caller that groups them by library must not expect
// neighbours to belong together.
Result<std::vector<VmLinkLibraryVdcRow>, DbError> list_all_library_vdc_links(Tx& tx) {
  return read_all<VmLinkLibraryVdcRow>(tx, kListAllLibraryVdcLinks);
}

// The whole list travels as one array parameter, so the statement text is the same for any number
// of images.
constexpr std::string_view kFetchImageVdcLinks =
    "SELECT os_profile_id, vdc_id FROM vm.link_image_vdc WHERE os_profile_id = ANY($1::uuid[])";

Result<std::vector<VmLinkImageVdcRow>, DbError> fetch_image_vdc_links(Tx& tx,
                                                                     const std::vector<core::Uuid>& image_ids) {
  if (image_ids.empty()) return std::vector<VmLinkImageVdcRow>{};
  std::vector<std::string> ids;
  ids.reserve(image_ids.size());
  // The ids are sent as text and turned back into UUIDs by the cast in the statement.
  for (const auto& id : image_ids) ids.push_back(id.to_string());
  return read_all<VmLinkImageVdcRow>(tx, kFetchImageVdcLinks, ids);
}

// DO NOTHING covers only a clash with an existing unique key; other constraint failures still come
// back as errors.
constexpr std::string_view kInsertImageVdcLink =
    "INSERT INTO vm.link_image_vdc (os_profile_id, vdc_id) VALUES ($1, $2) ON CONFLICT DO NOTHING";

Result<std::uint64_t, DbError> insert_image_vdc_link(Tx& tx, const core::Uuid& os_profile_id, std::int32_t vdc_id) {
  return rows_affected(tx, kInsertImageVdcLink, os_profile_id, vdc_id);
}

// No list and an empty list differ: without a list there is no condition, while an empty one gives
// a condition that matches no image, as ANY over an empty array is false. With profile "p" and
// placeholder 3 the text starts with "p.id IN" and ends with "ANY($3))". profile is written into
// the SQL as it stands, so it must be a plain alias.
std::optional<std::string> golden_image_vdc_scope_condition(const std::optional<std::vector<std::int32_t>>& vdc_ids,
                                                            std::string_view profile, int placeholder) {
  if (!vdc_ids) return std::nullopt;
  return fmt::format("{}.id IN (SELECT os_profile_id FROM vm.link_image_vdc WHERE vdc_id = ANY(${}))", profile,
                     placeholder);
}

}  // namespace ndd::db::entities::os_library
