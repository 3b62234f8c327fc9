/*
 * Supplies the single steps of a tenant's deletion as small functions on the caller's transaction:
 * counts, lookups and deletes. Nothing here commits or ties the steps together, so their order is
 * the caller's to keep. Lookups that read a table must run before the delete that empties it: the
 * portal groups of a target, for example, come from the same maps that delete_target_rows removes.
 * Errors are handed up at once, with the earlier deletes still pending in the transaction.
 */
#include "db/entities/vdc/deletion.hpp"

#include <utility>

#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/volume.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vdc {

namespace {

// Receives the single column of the counting statements, which therefore must name it cnt.
struct CountRow {
  std::int64_t cnt = 0;
  static Result<CountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return CountRow{field<std::int64_t>(row, p, "cnt")}; });
  }
};

// Runs a counting statement whose only parameter is one integer. That is a vDC id for the
// count_vdc functions and a portal group for portal_group_mapped.
Result<std::int64_t, DbError> count(Tx& tx, std::string_view sql, std::int32_t vdc) {
  auto row = read_one<CountRow>(tx, sql, vdc);
  if (!row) return unexpected(std::move(row.error()));
  // An aggregate without GROUP BY yields one row even when nothing matches, so the 0 only covers
  // an empty result.
  return *row ? (*row)->cnt : 0;
}

// A (user, role) pair as returned by kDeleteVdcScopes.
struct PairRow {
  std::int32_t user_id = 0;
  std::int32_t role_id = 0;
  static Result<PairRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding(
        [&] { return PairRow{field<std::int32_t>(row, p, "user_id"), field<std::int32_t>(row, p, "role_id")}; });
  }
};

// One integer column that the statement must alias to id, as kTargetPortalGroups does with pg.
struct IdRow {
  std::int32_t id = 0;
  static Result<IdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return IdRow{field<std::int32_t>(row, p, "id")}; });
  }
};

// One text column that the statement must alias to text; NULL has no place here, as the field is
// not optional.
struct TextRow {
  std::string text;
  static Result<TextRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return TextRow{field<std::string>(row, p, "text")}; });
  }
};

}  // namespace

constexpr std::string_view kCountVdcNetworks =
    "SELECT count(*)::bigint AS cnt FROM network.vdc_assignment WHERE vdc_id = $1";
constexpr std::string_view kCountVdcPorts =
    "SELECT count(*)::bigint AS cnt FROM network.vdc_assignment a "
    "JOIN network.network_instance n ON a.network_id = n.id JOIN network.vale_port p ON n.id = p.network_id "
    "WHERE a.vdc_id = $1";
// Counts attachments through any network assigned to the vDC, without asking which vDC the
// attached VM belongs to. A network with three ports, two of them attached, adds 3 to
// kCountVdcPorts and 2 here.
constexpr std::string_view kCountVdcVmPorts =
    "SELECT count(*)::bigint AS cnt FROM network.vdc_assignment a "
    "JOIN network.network_instance n ON a.network_id = n.id JOIN network.vale_port p ON n.id = p.network_id "
    "JOIN vm.vale_port_assignment pa ON p.id = pa.port_id WHERE a.vdc_id = $1";
constexpr std::string_view kCountVdcVms = "SELECT count(*)::bigint AS cnt FROM vm.machine WHERE vdc = $1";
constexpr std::string_view kCountVdcDatasets = "SELECT count(*)::bigint AS cnt FROM storage.dataset WHERE vdc = $1";

Result<std::int64_t, DbError> count_vdc_networks(Tx& tx, std::int32_t vdc) { return count(tx, kCountVdcNetworks, vdc); }
Result<std::int64_t, DbError> count_vdc_ports(Tx& tx, std::int32_t vdc) { return count(tx, kCountVdcPorts, vdc); }
Result<std::int64_t, DbError> count_vdc_vm_ports(Tx& tx, std::int32_t vdc) { return count(tx, kCountVdcVmPorts, vdc); }
Result<std::int64_t, DbError> count_vdc_vms(Tx& tx, std::int32_t vdc) { return count(tx, kCountVdcVms, vdc); }
Result<std::int64_t, DbError> count_vdc_datasets(Tx& tx, std::int32_t vdc) { return count(tx, kCountVdcDatasets, vdc); }

// An SQL NULL status leaves per_pool_status empty, while the JSON text null gives a present value
// holding JSON null. The lambda names its return type because it returns both an error and a row.
Result<OwnedImageRow, DbError> OwnedImageRow::decode(const Row& row, std::string_view p) {
  return decoding([&]() -> Result<OwnedImageRow, DbError> {
    OwnedImageRow r;
    r.id = field<std::string>(row, p, "id");
    r.name = field<std::string>(row, p, "name");
    auto status = field<std::optional<std::string>>(row, p, "per_pool_status");
    if (status) {
      // The false turns exceptions off, so malformed text comes back as a discarded value and
      // becomes a DbError.
      auto parsed = nlohmann::json::parse(*status, nullptr, false);
      if (parsed.is_discarded()) return unexpected(DbError::json_error("per_pool_status is not JSON"));
      r.per_pool_status = std::move(parsed);
    }
    return r;
  });
}

// The casts to text match decode, which reads the id as a string and parses the status itself.
constexpr std::string_view kOwnedImages =
    "SELECT id::text AS id, name, per_pool_status::text AS per_pool_status FROM vm.os_profile WHERE owner_vdc = $1";

Result<std::vector<OwnedImageRow>, DbError> fetch_vdc_owned_images(Tx& tx, std::int32_t vdc) {
  return read_all<OwnedImageRow>(tx, kOwnedImages, vdc);
}

// Attribute 1 marks a scope value as a vDC id; without that test, an equal number stored under
// another attribute would be deleted too. RETURNING hands the affected pairs to the second
// statement.
constexpr std::string_view kDeleteVdcScopes =
    "DELETE FROM management.user_role_scope WHERE attr_id = 1 AND value = $1 RETURNING user_id, role_id";
// Only the pairs whose scope rows were just removed; a scoped role held without any scope row
// elsewhere (being set up by another request, say) is not this deletion's to clean.
constexpr std::string_view kDeleteEmptiedRoles =
    "DELETE FROM management.user_role ur USING unnest($1::integer[], $2::integer[]) AS r(user_id, role_id) "
    "WHERE ur.user_id = r.user_id AND ur.role_id = r.role_id "
    "AND EXISTS (SELECT 1 FROM management.role_scopes ra WHERE ra.role_id = ur.role_id) "
    "AND NOT EXISTS (SELECT 1 FROM management.user_role_scope urs "
    "WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id)";

// The scope rows must go first, since the second statement looks for assignments with none left.
// Say user 7 holds role 3 for vDCs 5 and 6, and user 8 holds it for 5 only. Deleting 5 returns
// (7,3) and (8,3); the first still has the row for 6, so only (8,3) is removed and the result is
// 1.
Result<std::uint64_t, DbError> clear_vdc_role_assignments(Tx& tx, std::int32_t vdc) {
  auto removed = read_all<PairRow>(tx, kDeleteVdcScopes, vdc);
  if (!removed) return unexpected(std::move(removed.error()));
  // No scope row named the vDC, so no assignment can have been emptied by this call.
  if (removed->empty()) return 0;
  // Parallel arrays: the same index in both is one pair, and unnest puts them side by side again.
  // They must keep equal length and order.
  std::vector<std::int32_t> users, roles;
  for (const auto& p : *removed) {
    users.push_back(p.user_id);
    roles.push_back(p.role_id);
  }
  return rows_affected(tx, kDeleteEmptiedRoles, users, roles);
}

constexpr std::string_view kFindRootDatasetAssignment =
    "SELECT vdc, guid::text AS guid, fs_name, reserved_at, teardown_state FROM san.root_dataset_assignment "
    "WHERE vdc = $1";

Result<std::optional<target::SanRootDatasetAssignmentRow>, DbError> find_root_dataset_assignment(Tx& tx,
                                                                                                std::int32_t vdc) {
  return read_one<target::SanRootDatasetAssignmentRow>(tx, kFindRootDatasetAssignment, vdc);
}

constexpr std::string_view kFindTargetOfVdc =
    "SELECT target AS text FROM san.target_assignment WHERE vdc = $1 ORDER BY target LIMIT 1";

// Having no target is a normal result, an empty optional, and distinct from a failed query.
Result<std::optional<std::string>, DbError> find_target_of_vdc(Tx& tx, std::int32_t vdc) {
  auto row = read_one<TextRow>(tx, kFindTargetOfVdc, vdc);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*row)->text));
}

// A target can have several maps through one portal group; DISTINCT reports that group once.
constexpr std::string_view kTargetPortalGroups =
    "SELECT DISTINCT pg AS id FROM san.target_group_maps WHERE qn = $1 ORDER BY pg";

Result<std::vector<std::int32_t>, DbError> list_target_portal_groups(Tx& tx, std::string_view qn) {
  auto rows = read_all<IdRow>(tx, kTargetPortalGroups, qn);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::int32_t> out;
  for (const auto& r : *rows) out.push_back(r.id);
  return out;
}

constexpr std::string_view kPortalGroupMapped =
    "SELECT count(*)::bigint AS cnt FROM san.target_group_maps WHERE pg = $1";

// Looks at the maps of all targets. Asked before delete_target_rows, it also counts the maps of
// the target about to go; asked afterwards, it tells whether another target still uses the group.
Result<bool, DbError> portal_group_mapped(Tx& tx, std::int32_t pg) {
  auto n = count(tx, kPortalGroupMapped, pg);
  if (!n) return unexpected(std::move(n.error()));
  return *n > 0;
}

constexpr std::string_view kDeleteTargetMaps = "DELETE FROM san.target_group_maps WHERE qn = $1";

// The rows that name the target go before the target itself, so none is left pointing at a missing
// one. A failing step stops the sequence, and undoing the earlier steps is left to the caller's
// transaction.
Result<void, DbError> delete_target_rows(Tx& tx, std::string_view qn) {
  if (auto r = rows_affected(tx, kDeleteTargetMaps, qn); !r) return unexpected(std::move(r.error()));
  if (auto r = target::delete_target_assignments_of_target(tx, qn); !r) return unexpected(std::move(r.error()));
  if (auto r = target::delete_target(tx, qn); !r) return unexpected(std::move(r.error()));
  return {};
}

constexpr std::string_view kDeleteIgNetworks = "DELETE FROM san.initiator_group_network WHERE ig = $1";
constexpr std::string_view kDeleteIgInitiators = "DELETE FROM san.initiator_assignment WHERE agroup = $1";
constexpr std::string_view kDeleteIg = "DELETE FROM san.initiator_group WHERE id = $1";

Result<void, DbError> delete_initiator_group_rows(Tx& tx, std::int32_t id) {
  // The list order is the execution order: the group's own row comes last, after the rows that
  // refer to it. A statement that matches nothing is no error.
  for (auto sql : {kDeleteIgNetworks, kDeleteIgInitiators, kDeleteIg})
    if (auto r = rows_affected(tx, sql, id); !r) return unexpected(std::move(r.error()));
  return {};
}

// Secrets first, then the group they belong to.
Result<void, DbError> delete_auth_group_rows(Tx& tx, std::int32_t id) {
  if (auto r = target::delete_auth_secrets_of_group(tx, id); !r) return unexpected(std::move(r.error()));
  if (auto r = target::delete_auth_group(tx, id); !r) return unexpected(std::move(r.error()));
  return {};
}

constexpr std::string_view kDeleteDataset = "DELETE FROM storage.dataset WHERE guid = $1::numeric";

// The guid travels as text and is compared as a number, so leading zeros make no difference and
// text that is not numeric fails the statement. The result is 0 when no dataset has the guid.
Result<std::uint64_t, DbError> delete_dataset_by_guid(Tx& tx, std::string_view guid) {
  return rows_affected(tx, kDeleteDataset, guid);
}

}  // namespace ndd::db::entities::vdc
