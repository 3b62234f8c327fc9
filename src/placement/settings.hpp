// The placement settings: the weights of the vCPU and RAM shares in a node's score, the width of
// the band of near-equal best scores and the bonus of the pool's node. Read on every placement,
// never cached; a missing, unreadable or out-of-range row gives the defaults.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/entities/node/placement.hpp"

namespace ndd::db {
class PgPool;
}

namespace ndd::placement {

inline constexpr std::string_view kSettingsLogTarget = "nivaro_dedezu_dispatcher::placement::settings";

using db::entities::node::ManagementPlacementSettingsRow;

// Each of the four values finite and between 0 and 1, both ends included.
bool placement_settings_valid(const ManagementPlacementSettingsRow& row) noexcept;

// The row with id 1 when it is valid, else the defaults (one bad value discards the whole row).
// Never fails: a missing row, a database error and invalid values each log one WARN line.
boost::asio::awaitable<ManagementPlacementSettingsRow> load_placement_settings(db::PgPool& db);

}  // namespace ndd::placement
