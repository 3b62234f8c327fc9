// What os-image-import reads and writes of vm.os_profile and its neighbours: the images already
// made from an item, the OS type and guest customisation named by an item, the pools with a
// current node, the row of one item version, and the upsert of the importing row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::image_import {

struct ItemImageOwnerRow {
  core::Uuid id;
  std::optional<std::int32_t> owner_vdc;
  bool is_cluster_shared = false;
  std::string state;
};
// Every image made from the item, any version, in the order the database returns them.
Result<std::vector<ItemImageOwnerRow>, DbError> fetch_item_image_owners(Tx& tx, std::int32_t library_id,
                                                                         const std::string& item_name);

Result<std::optional<std::int32_t>, DbError> find_os_type_id_by_name(Tx& tx, const std::string& name);
Result<std::optional<std::int32_t>, DbError> find_guest_customization_id_by_name(Tx& tx, const std::string& name);

struct ImportPoolRow {
  std::string pool_name;
  std::string pool_guid;
  std::int32_t node_id = 0;
  std::optional<std::string> node_inet;
};
Result<std::vector<ImportPoolRow>, DbError> fetch_import_pools(Tx& tx);

struct ExistingVersionRow {
  core::Uuid id;
  std::string state;
  std::optional<nlohmann::json> per_pool_status;
};
Result<std::optional<ExistingVersionRow>, DbError> fetch_existing_version(Tx& tx, std::int32_t library_id,
                                                                          const std::string& item_name,
                                                                          std::int32_t version);

struct ProfileSourceRow {
  std::optional<std::int32_t> library_id;
  std::optional<std::string> item_name;
  std::optional<std::int32_t> version;
};
Result<std::optional<ProfileSourceRow>, DbError> fetch_profile_source(Tx& tx, const core::Uuid& id);

struct ImportingProfileValues {
  core::Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::int32_t> type_id;
  std::optional<std::int32_t> guest_customization;
  std::int64_t min_size = 0;
  std::int64_t size = 0;
  std::optional<std::int32_t> sector_size_logical;
  std::optional<std::int32_t> sector_size_physical;
  std::optional<std::string> net_link_pattern;
  std::optional<bool> zero_based_link;
  std::optional<std::string> default_shell;
  std::string sha256;
  std::int32_t version = 0;
  std::int32_t library_id = 0;
  std::string item_name;
  bool is_cluster_shared = false;
  std::optional<std::int32_t> owner_vdc;
  nlohmann::json per_pool_status;
  std::optional<std::int64_t> incarnation;
};
struct UpsertedProfile {
  core::Uuid id;
  bool inserted = false;
};
// The new row in 'importing', or the row of the same version reset to 'importing' when it is
// neither importing nor being deleted; none when it is one of those.
Result<std::optional<UpsertedProfile>, DbError> upsert_importing_profile(Tx& tx, const ImportingProfileValues& v);

struct VersionStateRow {
  core::Uuid id;
  std::string state;
};
Result<std::optional<VersionStateRow>, DbError> fetch_version_state(Tx& tx, std::int32_t library_id,
                                                                    const std::string& item_name, std::int32_t version);

Result<void, DbError> set_profile_zvol(Tx& tx, const core::Uuid& id, const std::string& zvol);
Result<void, DbError> merge_profile_pool_status(Tx& tx, const core::Uuid& id, const nlohmann::json& patch);

}  // namespace ndd::db::entities::image_import
