/*
 * Turns a snapshot's database row into the JSON object that clients receive, shortening its name.
 */
#include "domain/vm/snapshot_item.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/vm/snapshot.hpp"

namespace ndd::domain::vm {

nlohmann::json snapshot_item(const db::entities::vm::VmSnapshotListRow& row) {
  std::string name = row.name.value_or(std::string());
  // "tank/vm7@daily" becomes "daily" and "a@b@c" becomes "b@c", since only the first "@" cuts.
  if (const auto at = name.find('@'); at != std::string::npos) name.erase(0, at + 1);
  nlohmann::json size = row.size ? nlohmann::json(*row.size) : nlohmann::json(nullptr);
  return {{"creation_time", row.crtime}, {"guid", row.guid}, {"name", std::move(name)}, {"size", std::move(size)}};
}

}  // namespace ndd::domain::vm
