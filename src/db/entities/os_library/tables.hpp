// The OS library sources (vm.os_library) and which tenants may use a library
// (vm.link_library_vdc) or an imported image (vm.link_image_vdc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "db/entities/common.hpp"

namespace ndd::db::entities::os_library {

struct VmOsLibraryRow {
  std::int32_t id = 0;
  std::string name;
  std::string base_url;
  std::optional<std::int32_t> owner;
  std::optional<Timestamp> last_sync;
  static Result<VmOsLibraryRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const VmOsLibraryRow&, const VmOsLibraryRow&) = default;
};

struct VmLinkLibraryVdcRow {
  std::int32_t os_library_id = 0;
  std::int32_t vdc_id = 0;
  static Result<VmLinkLibraryVdcRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const VmLinkLibraryVdcRow&, const VmLinkLibraryVdcRow&) = default;
};

struct VmLinkImageVdcRow {
  core::Uuid os_profile_id;
  std::int32_t vdc_id = 0;
  static Result<VmLinkImageVdcRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const VmLinkImageVdcRow&, const VmLinkImageVdcRow&) = default;
};

Result<std::optional<VmOsLibraryRow>, DbError> find_os_library_by_id(Tx& tx, std::int32_t id);
// The library with that base URL, other than `exclude_id` when one is given.
Result<std::optional<VmOsLibraryRow>, DbError> find_os_library_by_base_url(Tx& tx, std::string_view base_url,
                                                                          std::optional<std::int32_t> exclude_id);
// Every library, by id.
Result<std::vector<VmOsLibraryRow>, DbError> list_os_libraries(Tx& tx);

// Inserts the library and one grant per vDC id, in list order, and returns the new id. Run it in
// one transaction (pool.tx): a failed grant (a repeated vDC id) then leaves neither the library
// nor any grant.
Result<std::int32_t, DbError> create_os_library(Tx& tx, std::string_view name, std::string_view base_url,
                                                std::optional<std::int32_t> owner,
                                                const std::vector<std::int32_t>& vdc_ids);

// Sets name and base URL of an existing library; false (and nothing written) when there is none.
// The grants stay as they are.
Result<bool, DbError> update_os_library(Tx& tx, std::int32_t id, std::string_view name, std::string_view base_url);

// The rows changed (0 for a missing id).
Result<std::uint64_t, DbError> set_os_library_last_sync(Tx& tx, std::int32_t id, Timestamp instant);

// The vDC ids granted the library, in the order the server returns them.
Result<std::vector<std::int32_t>, DbError> list_library_vdc_links(Tx& tx, std::int32_t library_id);
// Every grant of every library.
Result<std::vector<VmLinkLibraryVdcRow>, DbError> list_all_library_vdc_links(Tx& tx);

// The grants of the given images; an empty list runs no statement.
Result<std::vector<VmLinkImageVdcRow>, DbError> fetch_image_vdc_links(Tx& tx, const std::vector<core::Uuid>& image_ids);
// Grants the image to the vDC; a grant that exists is left as it is. The rows added (0 or 1).
Result<std::uint64_t, DbError> insert_image_vdc_link(Tx& tx, const core::Uuid& os_profile_id, std::int32_t vdc_id);

// The filter on vm.os_profile (alias `profile`) that keeps the images granted to one of the vDC
// ids: none without a list (every image). The ids travel as the array parameter $`placeholder`;
// the caller binds `*vdc_ids` there.
std::optional<std::string> golden_image_vdc_scope_condition(const std::optional<std::vector<std::int32_t>>& vdc_ids,
                                                            std::string_view profile, int placeholder);

}  // namespace ndd::db::entities::os_library
