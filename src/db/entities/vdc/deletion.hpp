// What deleting a tenant reads and removes: the counts that refuse it, its owned OS images, its
// role scopes with the role assignments they leave empty, and the SAN rows of its storage
// (target, maps, portal, initiator and auth groups, root dataset).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::vdc {

// Rows of network.vdc_assignment of the vDC.
Result<std::int64_t, DbError> count_vdc_networks(Tx& tx, std::int32_t vdc);
// Ports on the networks assigned to the vDC; and those of them a VM holds.
Result<std::int64_t, DbError> count_vdc_ports(Tx& tx, std::int32_t vdc);
Result<std::int64_t, DbError> count_vdc_vm_ports(Tx& tx, std::int32_t vdc);
Result<std::int64_t, DbError> count_vdc_vms(Tx& tx, std::int32_t vdc);
// storage.dataset rows of the vDC.
Result<std::int64_t, DbError> count_vdc_datasets(Tx& tx, std::int32_t vdc);

struct OwnedImageRow {
  std::string id;  // UUID text
  std::string name;
  std::optional<nlohmann::json> per_pool_status;

  static Result<OwnedImageRow, DbError> decode(const Row& row, std::string_view prefix);
};
// The OS images the vDC owns, in the database's order.
Result<std::vector<OwnedImageRow>, DbError> fetch_vdc_owned_images(Tx& tx, std::int32_t vdc);

// Removes the vDC-scope rows naming `vdc`, then the role assignments of exactly those (user,
// role) pairs that are left without any scope row while their role is a scoped one. Assignments
// of other users or roles are not touched. The number of assignments removed.
Result<std::uint64_t, DbError> clear_vdc_role_assignments(Tx& tx, std::int32_t vdc);

// ---- SAN rows of the vDC's storage --------------------------------------------------------------

Result<std::optional<target::SanRootDatasetAssignmentRow>, DbError> find_root_dataset_assignment(Tx& tx,
                                                                                                std::int32_t vdc);
// The vDC's target (the smallest name when it has several), or none.
Result<std::optional<std::string>, DbError> find_target_of_vdc(Tx& tx, std::int32_t vdc);
// The portal groups the target is exported through, ascending, without repeats.
Result<std::vector<std::int32_t>, DbError> list_target_portal_groups(Tx& tx, std::string_view qn);
// Whether any target map still exports through the portal group.
Result<bool, DbError> portal_group_mapped(Tx& tx, std::int32_t pg);
// On the caller's transaction, in this order: the target's maps, its tenant assignments, the
// target row.
Result<void, DbError> delete_target_rows(Tx& tx, std::string_view qn);
// On the caller's transaction: the group's networks, initiators and row.
Result<void, DbError> delete_initiator_group_rows(Tx& tx, std::int32_t id);
// On the caller's transaction: the group's credentials and row.
Result<void, DbError> delete_auth_group_rows(Tx& tx, std::int32_t id);
// The storage.dataset row of the guid (decimal text).
Result<std::uint64_t, DbError> delete_dataset_by_guid(Tx& tx, std::string_view guid);

}  // namespace ndd::db::entities::vdc
