// The OS profiles a VM can be made from, as vm-profiles lists them: images with a volume in
// state active or partial_active, with their OS type, ascending profile id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

struct VmProfileRow {
  core::Uuid profile_id;
  std::int32_t type_id = 0;
  std::string type_name;
  std::string profile_name;
  std::optional<std::string> description;
  std::optional<std::int64_t> min_size;
};

// `vdc_ids` none: every image. A list (even an empty one): cluster-shared images and those linked
// to a listed VDC. A profile without an OS type row is not listed.
Result<std::vector<VmProfileRow>, DbError> fetch_vm_profiles(Tx& tx,
                                                            const std::optional<std::vector<std::int32_t>>& vdc_ids);

}  // namespace ndd::db::entities::vm
