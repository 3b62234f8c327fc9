// A node's SMBIOS (DMI) values (node.smbios_values), replaced as a whole by each inventory.
// Only the structure types of node.smbios_dev_type and the properties of node.smbios_props are
// kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Row;
class Tx;
}

namespace ndd::db::entities::node {

using SmbiosTypeSet = std::unordered_set<std::int32_t>;
using SmbiosPropMap = std::unordered_map<std::string, std::int32_t>;  // prop_name -> prop_id

struct NodeSmbiosPropsRow {
  std::int32_t prop_id = 0;
  std::string prop_name;

  static Result<NodeSmbiosPropsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The structure type of a DMI object: its integer `type` (negative ones included), -1 for a
// missing, fractional, too large or non-numeric one; cut to its low 32 bits.
std::int32_t smbios_structure_type(const nlohmann::json& structure);

// Deletes the node's values and inserts those of the `/smbios/dmi` array. Must run inside a
// transaction (PgPool::tx), so that readers never see the node with part of its values and a
// failure leaves the old values in place.
Result<void, DbError> store_smbios_inventory(Tx& tx, std::int32_t node_id, const nlohmann::json& dmi,
                                             const SmbiosTypeSet& types, const SmbiosPropMap& props);

}  // namespace ndd::db::entities::node
