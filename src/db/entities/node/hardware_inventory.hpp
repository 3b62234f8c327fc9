// The writer of a node's hardware inventory reply: enclosures and their slot disks, NVMe disks,
// SIM disks, network interfaces and SMBIOS values. Apart from the SMBIOS values nothing is
// deleted: what a later report no longer lists keeps its row and its old last_seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace ndd::db::entities::node {

struct PoolCurrentNodeRow {
  std::string guid;  // decimal text
  std::int32_t current_node = 0;

  static Result<PoolCurrentNodeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// What a run wrote and left out. A run whose disk upserts failed is not a success.
struct HardwareInventoryOutcome {
  std::uint32_t disks_written = 0;
  std::uint32_t disks_skipped = 0;        // without a serial number, like another disk of their model
  std::uint32_t disk_upserts_failed = 0;  // counted whatever the cause
  std::uint32_t interfaces_written = 0;
  std::uint32_t interfaces_skipped = 0;   // reported without a MAC address

  bool complete() const noexcept { return disk_upserts_failed == 0; }
};

// Writes one inventory (the reply's /result/data) of `node_id`. Runs its own statements: all but
// the SMBIOS values each commit alone on one pooled connection; the SMBIOS values are replaced in
// one transaction of their own. A failed lookup, enclosure or SIM disk upsert, interface step or
// SMBIOS step ends the run with its error, leaving what was written before; a failed disk is
// logged by the disk pass and counted in the outcome.
boost::asio::awaitable<Result<HardwareInventoryOutcome, DbError>> store_node_hardware_inventory(
    PgPool pool, std::int32_t node_id, nlohmann::json inventory);

}  // namespace ndd::db::entities::node
