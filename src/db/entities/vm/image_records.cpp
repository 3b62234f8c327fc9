/*
 * Moves image rows through their removal with single guarded statements. A removal first marks the
 * row 'deleting' under its request id, then either records its commitment and deletes the row, or
 * falls back to 'partial_active'. Recovery scans the rows in 'deleting' and ends each one by
 * comparing the mark it read. Where a count of changed rows is returned, it tells the caller
 * whether the guard still held.
 */
#include "db/entities/vm/image_records.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

constexpr std::string_view kFetchImageOwner =
    "SELECT id, owner_vdc, is_cluster_shared, state FROM vm.os_profile WHERE id = $1";

Result<std::optional<ImageOwnerRow>, DbError> fetch_image_owner(Tx& tx, const core::Uuid& image_id) {
  return decoding([&]() -> Result<std::optional<ImageOwnerRow>, DbError> {
    auto rows = tx.query(kFetchImageOwner, image_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // An unknown image is a successful empty result; the error path is kept for failures of the
    // database or of decoding.
    if (!row) return std::nullopt;
    return ImageOwnerRow{row->get<core::Uuid>("id"), row->get<std::optional<std::int32_t>>("owner_vdc"),
                         row->get<bool>("is_cluster_shared"), row->get<std::string>("state")};
  });
}

// The owner and start of the removal travel in "_op" with its request, so that a recovery on
// another instance can tell a live removal from an abandoned one.
constexpr std::string_view kMarkImageDeleting =
    "UPDATE vm.os_profile SET state = 'deleting', per_pool_status = COALESCE(per_pool_status, '{}'::jsonb) || "
    "jsonb_build_object('_op', jsonb_build_object('rpc_id', $2::text, 'instance', $3::text, 'since', "
    "floor(extract(epoch FROM now()))::bigint)) WHERE id = $1 AND state IN ('active', 'partial_active')";

// Of two requests for the same image, the second finds it already 'deleting' and gets 0, so the
// caller must check the count before going on. The new mark replaces the old "_op" as a whole,
// which also drops a "committed" flag left by an earlier attempt.
Result<std::uint64_t, DbError> mark_image_deleting(Tx& tx, const core::Uuid& image_id, std::string_view rpc_id,
                                                   std::string_view instance) {
  auto r = tx.execute(kMarkImageDeleting, image_id, std::string(rpc_id), std::string(instance));
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// The jsonb operator || merges top-level keys only, so the old "_op" is merged explicitly on the
// inside. Without that, {"rpc_id", "instance", "since"} would shrink to the two keys written here.
constexpr std::string_view kCommitImageRemoval =
    "UPDATE vm.os_profile SET per_pool_status = COALESCE(per_pool_status, '{}'::jsonb) || jsonb_build_object('_op', "
    "COALESCE(per_pool_status -> '_op', '{}'::jsonb) || jsonb_build_object('rpc_id', $2::text, 'committed', true)) "
    "WHERE id = $1";

// An update that matches no row also counts as success here.
Result<void, DbError> commit_image_removal(Tx& tx, const core::Uuid& image_id, std::string_view rpc_id) {
  auto r = tx.execute(kCommitImageRemoval, image_id, std::string(rpc_id));
  if (!r) return unexpected(r.error());
  return {};
}

// The state is not tested, unlike in kDeleteDeletingImage, so the caller must already own the
// removal.
constexpr std::string_view kDeleteOsProfile = "DELETE FROM vm.os_profile WHERE id = $1";

Result<std::uint64_t, DbError> delete_os_profile(Tx& tx, const core::Uuid& image_id) {
  auto r = tx.execute(kDeleteOsProfile, image_id);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// In a merge the right side wins: a pool entry in the patch replaces the stored entry of that key,
// and other pools stay. A row without "_op" compares as null and is left alone.
constexpr std::string_view kEndRemovalPartial =
    "UPDATE vm.os_profile SET per_pool_status = COALESCE(per_pool_status, '{}'::jsonb) || $2::jsonb || "
    "jsonb_build_object('_partial_reason', $3::text), state = 'partial_active' WHERE id = $1 AND state = 'deleting' "
    "AND per_pool_status -> '_op' ->> 'rpc_id' = $4";

// The reason is bound as $3 and the request id as $4, the reverse of their order in the signature.
Result<std::uint64_t, DbError> end_removal_partial(Tx& tx, const core::Uuid& image_id, std::string_view rpc_id,
                                                   const nlohmann::json& pool_patch, std::string_view reason) {
  auto r = tx.execute(kEndRemovalPartial, image_id, pool_patch, std::string(reason), std::string(rpc_id));
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// db_now comes from the same clock as the mark's "since", so the age of a removal is their
// difference, whatever the instance's own clock says: since 1000 and db_now 1600 make 600 seconds.
constexpr std::string_view kFetchDeletingImages =
    "SELECT id, per_pool_status, floor(extract(epoch FROM now()))::bigint AS db_now FROM vm.os_profile "
    "WHERE state = 'deleting'";

Result<std::vector<DeletingImageRow>, DbError> fetch_deleting_images(Tx& tx) {
  return decoding([&]() -> Result<std::vector<DeletingImageRow>, DbError> {
    auto rows = tx.query(kFetchDeletingImages);
    if (!rows) return unexpected(rows.error());
    std::vector<DeletingImageRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows)
      out.push_back({r.get<core::Uuid>("id"), r.get<std::optional<nlohmann::json>>("per_pool_status"),
                     r.get<std::int64_t>("db_now")});
    return out;
  });
}

// IS NOT DISTINCT FROM treats two nulls as equal. With a plain = a row that has no "_op" could
// never be matched and would stay in 'deleting'.
constexpr std::string_view kDeleteDeletingImage =
    "DELETE FROM vm.os_profile WHERE id = $1 AND state = 'deleting' AND (per_pool_status -> '_op') IS NOT DISTINCT "
    "FROM $2::jsonb";

Result<std::uint64_t, DbError> delete_deleting_image(Tx& tx, const core::Uuid& image_id,
                                                     const std::optional<nlohmann::json>& op_seen) {
  auto r = tx.execute(kDeleteDeletingImage, image_id, op_seen);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// The resulting 'partial_active' is a state that mark_image_deleting accepts, so the image can be
// removed again later.
constexpr std::string_view kSettleDeletingImage =
    "UPDATE vm.os_profile SET per_pool_status = COALESCE(per_pool_status, '{}'::jsonb) || "
    "jsonb_build_object('_partial_reason', $3::text), state = 'partial_active' WHERE id = $1 AND state = 'deleting' "
    "AND (per_pool_status -> '_op') IS NOT DISTINCT FROM $2::jsonb";

Result<std::uint64_t, DbError> settle_deleting_image(Tx& tx, const core::Uuid& image_id,
                                                     const std::optional<nlohmann::json>& op_seen,
                                                     std::string_view reason) {
  auto r = tx.execute(kSettleDeletingImage, image_id, op_seen, std::string(reason));
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

}  // namespace ndd::db::entities::vm
