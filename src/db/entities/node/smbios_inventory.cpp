/*
 * Replaces a node's stored SMBIOS values: it deletes the old rows, then walks the DMI array and
 * inserts one row per known property of each structure whose type is in the given set. The caller
 * supplies the type set, the property map and the open transaction that joins the delete and the
 * inserts into one change.
 */
#include "db/entities/node/smbios_inventory.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"
#include "db/tx.hpp"
#include "core/integer.hpp"

namespace ndd::db::entities::node {

Result<NodeSmbiosPropsRow, DbError> NodeSmbiosPropsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NodeSmbiosPropsRow{field<std::int32_t>(row, p, "prop_id"), field<std::string>(row, p, "prop_name")};
  });
}

std::int32_t smbios_structure_type(const nlohmann::json& structure) {
  std::int64_t type = -1;
  if (structure.is_object()) {
    if (auto it = structure.find("type"); it != structure.end()) type = core::json_integer<std::int64_t>(*it).value_or(-1);
  }
  // Going through unsigned types keeps the low 32 bits: 4294967297 becomes 1, and -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(type)));
}

constexpr std::string_view kDeleteSmbiosValues = "DELETE FROM node.smbios_values WHERE node_id = $1";
constexpr std::string_view kInsertSmbiosValue =
    "INSERT INTO node.smbios_values (node_id, dev_id, dev_serial, prop_id, prop_value) VALUES ($1, $2, $3, $4, $5)";

Result<void, DbError> store_smbios_inventory(Tx& tx, std::int32_t node_id, const nlohmann::json& dmi,
                                             const SmbiosTypeSet& types, const SmbiosPropMap& props) {
  if (!tx.in_transaction()) {
    return unexpected(DbError::custom("store_smbios_inventory must run inside a transaction"));
  }
  auto cleared = rows_affected(tx, kDeleteSmbiosValues, node_id);
  if (!cleared) return unexpected(std::move(cleared.error()));
  // The delete has already run, so input that is not an array leaves the node without values and
  // still counts as success.
  if (!dmi.is_array()) return {};
  std::int32_t ordinal = 0;
  for (const auto& structure : dmi) {
    const auto type = smbios_structure_type(structure);
    if (!types.contains(type)) continue;
    // Stored as dev_serial, starting at 1. Structures that are recorded, skipped and recorded get
    // 1, none and 2.
    ++ordinal;  // counted over every recorded structure, whatever its type
    if (!structure.is_object()) continue;
    for (const auto& [key, value] : structure.items()) {  // ascending byte order of the keys
      // The type is already stored in dev_id.
      if (key == "type") continue;
      auto prop = props.find(key);
      if (prop == props.end()) continue;
      // A known property with a non-string value still gets a row, with empty text.
      const std::string text = value.is_string() ? value.get<std::string>() : std::string();
      auto r = rows_affected(tx, kInsertSmbiosValue, node_id, type, ordinal, prop->second, text);
      if (!r) return unexpected(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace ndd::db::entities::node
