// One disk of a node's hardware inventory: its storage.physical_disk row, its online mark and its
// role. Every statement stands alone; a failure is logged and the pass goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  Skipped,       // reported without a serial number beside another such disk of its model
  UpsertFailed,  // the upsert failed (logged unless the disk names a pool not recorded yet)
};

// How many disks of each model one report holds without a serial number. Disks are keyed by model
// and serial, so two such disks of one model would overwrite each other's row: neither is
// recorded. A disk that is the only one of its model without a serial is recorded as reported.
class SerialLessModels {
 public:
  // Counts `disk` (a disk object as reported) when it has no serial number.
  void add(const nlohmann::json& disk);
  // The number of disks of `model` without a serial number.
  std::uint32_t count(std::string_view model) const;

 private:
  std::unordered_map<std::string, std::uint32_t> counts_;
};

// The role (`used`) and the online mark (`ctl_device`) of a disk object; each absent when it is
// missing, not text or empty.
std::pair<std::optional<std::string>, std::optional<std::string>> disk_used_and_ctl_device(
    const nlohmann::json& disk);

// Clears the online mark of the disk with that key when it is recorded on `node_id`.
Result<std::uint64_t, DbError> clear_disk_online_for_node(Tx& tx, std::int32_t node_id, std::string_view model,
                                                          std::string_view serial);

// Records one reported disk: enclosure id (none for an NVMe disk), slot number, reporting node,
// status id and the disk object; `serial_less` holds every disk of the same report. Run on
// PgPool::with_connection: each statement commits alone.
DiskPassOutcome store_inventory_disk(Tx& tx, std::optional<std::string_view> enclosure_id, std::int64_t slot,
                                     std::int32_t node_id, std::int32_t status_id, const nlohmann::json& disk,
                                     const SerialLessModels& serial_less);

}  // namespace ndd::db::entities::node
