// The catalogue of configuration items the node-side agent can read and set, one entry per
// item, class and file it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// One item of the catalogue: what its values must be and, for each class it exists in, the file
// it belongs to (none when the file has no name).
struct ConfigCatalogEntry {
  std::int32_t ci_id = 0;
  bool is_numeric = false;
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::unordered_map<std::int32_t, std::optional<std::string>> classes;

  friend bool operator==(const ConfigCatalogEntry&, const ConfigCatalogEntry&) = default;
};

// The catalogue by item name.
using ConfigCatalogIndex = std::unordered_map<std::string, ConfigCatalogEntry>;

// The first row of a name gives the item's id, kind and bounds; every row adds its class, a later
// row of the same class replacing the file.
ConfigCatalogIndex build_config_catalog_index(const std::vector<NodeConfigCatalogRow>& rows);

}  // namespace ndd::db::entities::node
