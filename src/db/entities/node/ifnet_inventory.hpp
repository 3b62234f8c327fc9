// A node's network interfaces from its hardware inventory: link aggregations (network.lagg) with
// their member ports (network.lagg_port), and physical links (network.physical_link).
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::node {

struct LaggPortFlags {
  bool active = false;
  bool collecting = false;
  bool distributing = false;
  bool operator==(const LaggPortFlags&) const = default;
};

// The LACP flags between the first "<" and the first ">" of the text, separated by commas and
// compared byte for byte ("<ACTIVE,COLLECTING,DISTRIBUTING>"). Without both brackets, or with
// ">" before "<", all three are false.
LaggPortFlags parse_lagg_port_flags(std::string_view text);

struct IfnetOutcome {
  std::uint32_t interfaces_written = 0;
  std::uint32_t interfaces_skipped = 0;  // reported without a MAC address (logged)
};

// Upserts every interface of the `ifnet_devices` array; an interface without a MAC address is
// skipped with a warning (its ports too) and the others are still written. Any other failing
// statement ends the step with its error; what was written before stays. Run on
// PgPool::with_connection: each statement commits alone.
Result<IfnetOutcome, DbError> store_ifnet_inventory(Tx& tx, std::int32_t node_id, const nlohmann::json& devices);

}  // namespace ndd::db::entities::node
