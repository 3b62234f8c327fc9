// A node's software inventory: its OS build (node.base_version) and the installed version of
// every reported package the package catalogue (node.pkg) knows (node.version_of_pkg).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::node {

// Stores the node-side agent's software inventory reply (/result/data/nodeId, /os, /packages).
// Each statement stands alone (run it on PgPool::with_connection): the first database error ends
// the call and what was stored before stays. Unknown or unmatched packages are skipped with a
// debug line. Nothing is deleted.
Result<void, DbError> perform_node_software_inventory(Tx& tx, const nlohmann::json& reply);
// The same for `node_id`, the node the reply is known to come from (/result/data/nodeId unread).
Result<void, DbError> perform_node_software_inventory(Tx& tx, std::int32_t node_id, const nlohmann::json& reply);

struct PackageNameVersion {
  std::string name;
  std::string version;
  bool operator==(const PackageNameVersion&) const = default;
};

// "libfoo-3.0.13,1" -> {libfoo, 3.0.13,1}; "-debug-" counts as one hyphen. Nothing when the text
// does not end in a hyphen and a version of digits, commas, full stops, underscores and "g".
std::optional<PackageNameVersion> split_package(std::string_view text);

}  // namespace ndd::db::entities::node
