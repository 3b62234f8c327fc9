/*
 * Reads the configuration catalogue as flat rows, one per link between an item, a class and a
 * file, and can fold these rows into a lookup by item name. Fetching needs a transaction; building
 * the index works on the rows alone.
 */
#include "db/entities/node/config_catalog.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::node {

Result<NodeConfigCatalogRow, DbError> NodeConfigCatalogRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NodeConfigCatalogRow r;
    r.ci_id = field<std::int32_t>(row, p, "ci_id");
    r.ci_name = field<std::string>(row, p, "ci_name");
    r.is_numeric = field<bool>(row, p, "is_numeric");
    r.numeric_min_value = field<std::optional<std::int64_t>>(row, p, "numeric_min_value");
    r.numeric_max_value = field<std::optional<std::int64_t>>(row, p, "numeric_max_value");
    r.class_id = field<std::int32_t>(row, p, "class_id");
    r.class_name = field<std::string>(row, p, "class_name");
    r.file_id = field<std::int32_t>(row, p, "file_id");
    r.file_name = field<std::optional<std::string>>(row, p, "file_name");
    return r;
  });
}

// The link table drives the join, so an item without a link does not appear. The numbers in ORDER
// BY are positions in the select list, so a column inserted ahead of them changes the sort.
constexpr std::string_view kFetchNodeConfigCatalog =
    "SELECT ci.id AS ci_id, ci.name AS ci_name, ci.is_numeric, ci.numeric_min_value, ci.numeric_max_value, "
    "cc.id AS class_id, cc.name AS class_name, cf.id AS file_id, cf.filename AS file_name FROM "
    "node.config_file_of_item cfoi, node.config_item ci, node.config_file cf, node.config_class cc WHERE "
    "cfoi.item_id = ci.id AND cfoi.class_id = cc.id AND cfoi.file_id = cf.id ORDER BY 1, 3";

Result<std::vector<NodeConfigCatalogRow>, DbError> fetch_node_config_catalog(Tx& tx) {
  return read_all<NodeConfigCatalogRow>(tx, kFetchNodeConfigCatalog);
}

// Two rows of one item name, with class 1 in file a and class 2 in file b, become one entry whose
// classes map 1 to a and 2 to b.
ConfigCatalogIndex build_config_catalog_index(const std::vector<NodeConfigCatalogRow>& rows) {
  ConfigCatalogIndex index;
  for (const auto& row : rows) {
    // try_emplace leaves an existing entry as it is and reports that through `added`, so id, kind
    // and bounds are filled in just once per name.
    auto [it, added] = index.try_emplace(row.ci_name);
    if (added) {
      it->second.ci_id = row.ci_id;
      it->second.is_numeric = row.is_numeric;
      it->second.min = row.numeric_min_value;
      it->second.max = row.numeric_max_value;
    }
    it->second.classes[row.class_id] = row.file_name;
  }
  return index;
}

}  // namespace ndd::db::entities::node
