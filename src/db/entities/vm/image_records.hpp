// The golden image rows as the removal and its start-up recovery keep them: the owner columns the
// access check reads, and the removal's mark in per_pool_status ("_op": the removing request, the
// instance that runs it and when it began; "committed" once the row is about to go).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The owner columns of one image; only owner_vdc takes part in a decision.
struct ImageOwnerRow {
  core::Uuid id;
  std::optional<std::int32_t> owner_vdc;
  bool is_cluster_shared = false;
  std::string state;
};

// "SELECT id, owner_vdc, is_cluster_shared, state FROM vm.os_profile WHERE id = $1".
Result<std::optional<ImageOwnerRow>, DbError> fetch_image_owner(Tx& tx, const core::Uuid& image_id);

// Enters 'deleting' from 'active' or 'partial_active' only, in the same statement replacing "_op"
// with {"rpc_id", "instance", "since"} (since: the database's clock, whole epoch seconds). The rows
// changed: 0 when the image is in another state or gone.
Result<std::uint64_t, DbError> mark_image_deleting(Tx& tx, const core::Uuid& image_id, std::string_view rpc_id,
                                                   std::string_view instance);

// Merges {"rpc_id", "committed": true} into the existing "_op"; run with the delete, in one
// transaction.
Result<void, DbError> commit_image_removal(Tx& tx, const core::Uuid& image_id, std::string_view rpc_id);

// The row by primary key; the rows deleted.
Result<std::uint64_t, DbError> delete_os_profile(Tx& tx, const core::Uuid& image_id);

// Ends the removal `rpc_id` without finishing it: 'partial_active', the patch of pool entries
// merged, "_partial_reason" set, "_op" kept. Only while the row is still 'deleting' under that
// removal's mark: the rows changed (0 once settled or taken by another removal).
Result<std::uint64_t, DbError> end_removal_partial(Tx& tx, const core::Uuid& image_id, std::string_view rpc_id,
                                                   const nlohmann::json& pool_patch, std::string_view reason);

// One row left in 'deleting', with the database's clock (whole epoch seconds) at the scan.
struct DeletingImageRow {
  core::Uuid id;
  std::optional<nlohmann::json> per_pool_status;
  std::int64_t db_now = 0;
};
// Every row in 'deleting', in no order.
Result<std::vector<DeletingImageRow>, DbError> fetch_deleting_images(Tx& tx);

// The recovery's two ends of a removal, each only while the row is 'deleting' with the very mark
// the scan read (none: no "_op"), so a row another removal took meanwhile stays as it is: the
// delete of a committed removal, and 'partial_active' with `reason` (pool entries and "_op" kept).
// The rows changed.
Result<std::uint64_t, DbError> delete_deleting_image(Tx& tx, const core::Uuid& image_id,
                                                     const std::optional<nlohmann::json>& op_seen);
Result<std::uint64_t, DbError> settle_deleting_image(Tx& tx, const core::Uuid& image_id,
                                                     const std::optional<nlohmann::json>& op_seen,
                                                     std::string_view reason);

}  // namespace ndd::db::entities::vm
