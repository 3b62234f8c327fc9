// Link events of the nodes' network interfaces: the carrier of a physical port and the LACP
// state of a LAGG member port. Each is one update on the handle the caller passes (the node-side
// event handling passes a plain connection, so each update stands alone).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// Physical port status codes, as the node hardware inventory writes them too.
inline constexpr std::int32_t kPhysicalPortActive = 2;
inline constexpr std::int32_t kPhysicalPortNoCarrier = 1;

// "active" stores 2, "no carrier" 1 (byte for byte), with `last_seen` the dispatcher's UTC time;
// true once the update ran, whether or not a row matched. Any other status text: false, and
// nothing is sent.
Result<bool, DbError> update_physical_port_status(Tx& tx, std::int32_t node_id, std::string_view port_name,
                                                  std::string_view status);

// Stores the ACTIVE, COLLECTING and DISTRIBUTING flags read from the LACP flag text (three
// false values when it has no "<...>" list) and `last_seen`.
Result<void, DbError> update_laggport_status(Tx& tx, std::int32_t node_id, std::string_view lagg,
                                             std::string_view port_name, std::string_view flags);

}  // namespace ndd::db::entities::network
