// OS profile (golden image) queries: tenant links of images, the VMs made from one image, one
// image as a tenant scope sees it, a VM's guest NIC naming rule, and two state changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/entities/vm/model.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

// GoldenImageProfileRow::state is the toolkit's ImageState (common.hpp), the word in
// vm.os_profile.state.

// Limits vm.os_profile to the images the listed tenants may see: cluster-shared ones, or ones
// linked to a listed VDC. None when no list is given (every image is visible).
std::optional<SqlExpr> golden_image_vdc_scope_condition(const std::optional<std::vector<std::int32_t>>& vdc_ids);

struct VmIdNameRow {
  std::int32_t vm_id = 0;
  std::string name;
};

struct GoldenImageProfileRow {
  core::Uuid id;
  std::string name;
  std::optional<std::string> zvol;
  ImageState state = ImageState::Active;
  bool is_cluster_shared = false;
};

struct VmNetLinkNamingRow {
  std::string net_link_pattern;
  bool zero_based_link = false;
};

// An empty list gives an empty result without a statement.
Result<std::vector<VmLinkImageVdcRow>, DbError> fetch_image_vdc_links(Tx& tx, const std::vector<core::Uuid>& image_ids);
// VMs made from the profile, ascending id.
Result<std::vector<VmIdNameRow>, DbError> fetch_vms_using_os_profile(Tx& tx, const core::Uuid& profile_id);
Result<std::optional<GoldenImageProfileRow>, DbError> fetch_golden_image_profile(
    Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_scope, const core::Uuid& image_id);
// Absent when the profile is missing, of another OS type, or has no OS name.
Result<std::optional<VmNetLinkNamingRow>, DbError> fetch_vm_net_link_naming(Tx& tx, std::int32_t os_type_id,
                                                                            const core::Uuid& profile_id);

// State "failed"; pending per-pool entries become failed with reason "not_distributed".
Result<std::uint64_t, DbError> mark_os_profile_failed(Tx& tx, const core::Uuid& profile_id,
                                                      const std::string& fail_reason,
                                                      const std::optional<std::string>& fail_error);
// State "partial_active"; the patch is merged shallowly and "_partial_reason" set last.
Result<std::uint64_t, DbError> mark_os_profile_partial(Tx& tx, const core::Uuid& profile_id,
                                                       const nlohmann::json& per_pool_patch,
                                                       const std::string& partial_reason);

}  // namespace ndd::db::entities::vm
