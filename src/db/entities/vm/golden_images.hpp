// The golden image catalogue as golden-images-list reads it: every image a scope may see, with its
// OS name, import and distribution state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

struct GoldenImageListRow {
  core::Uuid id;
  std::string name;
  std::optional<std::int32_t> version;
  std::optional<std::string> os_name;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> min_size;
  ImageState state = ImageState::Active;
  std::optional<nlohmann::json> per_pool_status;
  std::optional<std::string> sha256;
  bool is_cluster_shared = false;
  std::optional<std::int32_t> owner_vdc;
  std::optional<std::int32_t> library_id;
  std::optional<std::int16_t> progress_pct;
  std::optional<std::string> fail_reason;
  std::optional<std::string> fail_error;
  std::optional<std::int64_t> download_bytes_done;
};

// By id. None: every image; a list: the cluster-shared images and those linked to a listed vDC.
Result<std::vector<GoldenImageListRow>, DbError> list_golden_image_rows(
    Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_ids);

}  // namespace ndd::db::entities::vm
