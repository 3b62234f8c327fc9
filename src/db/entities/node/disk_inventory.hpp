// One disk of a node's hardware inventory: its storage.physical_disk row, its online mark and its
// role. Every statement stands alone; a failure is logged and the pass goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::node {

enum class DiskPassOutcome : std::uint8_t {
  Written,       // the disk's row was upserted
  Skipped,       // reported without a serial number: its key could not tell it from another disk
  UpsertFailed,  // the upsert failed (logged unless the disk names a pool not recorded yet)
};

// The role (`used`) and the online mark (`ctl_device`) of a disk object; each absent when it is
// missing, not text or empty.
std::pair<std::optional<std::string>, std::optional<std::string>> disk_used_and_ctl_device(
    const nlohmann::json& disk);

// Clears the online mark of the disk with that key when it is recorded on `node_id`.
Result<std::uint64_t, DbError> clear_disk_online_for_node(Tx& tx, std::int32_t node_id, std::string_view model,
                                                          std::string_view serial);

// Records one reported disk: enclosure id (none for an NVMe disk), slot number, reporting node,
// status id and the disk object. Run on PgPool::with_connection: each statement commits alone.
DiskPassOutcome store_inventory_disk(Tx& tx, std::optional<std::string_view> enclosure_id, std::int64_t slot,
                                     std::int32_t node_id, std::int32_t status_id, const nlohmann::json& disk);

}  // namespace ndd::db::entities::node
