// The catalogue of configuration items the node-side agent can read and set, one entry per
// item, class and file it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

struct NodeConfigCatalogRow {
  std::int32_t ci_id = 0;
  std::string ci_name;
  bool is_numeric = false;
  std::optional<std::int64_t> numeric_min_value;
  std::optional<std::int64_t> numeric_max_value;
  std::int32_t class_id = 0;
  std::string class_name;
  std::int32_t file_id = 0;
  std::optional<std::string> file_name;

  static Result<NodeConfigCatalogRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Ordered by item id; the entries of one item come in no defined order among themselves.
Result<std::vector<NodeConfigCatalogRow>, DbError> fetch_node_config_catalog(Tx& tx);

}  // namespace ndd::db::entities::node
