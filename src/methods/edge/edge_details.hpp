// The objects that describe an edge router to its owner, `EdgeDetails` and `EdgePortDetails`, as
// edge-get and edge-list build them from their rows; ports keyed by network or by port.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace ndd::db::entities::edge {
struct EdgePortRow;
struct EdgeListRow;
}  // namespace ndd::db::entities::edge

namespace ndd::methods::edge {

// Whether `ports` is keyed by port id (a `port_based` given and not null) or by network id.
enum class PortKeys : bool { ByNetwork = false, ByPort = true };

// The edge's own members from one of its rows, without `ports`.
nlohmann::json edge_details(const db::entities::edge::EdgePortRow& row);
// One port of edge-get: addresses of both families, MAC and guard.
nlohmann::json edge_port_details(const db::entities::edge::EdgePortRow& row);
// One port of edge-list: the row's one address, of either family.
nlohmann::json edge_list_port_details(const db::entities::edge::EdgeListRow& row);

// Puts `port` into `ports` under its network's or its own id, replacing what was there.
void put_edge_port(nlohmann::json& ports, PortKeys keys, const nlohmann::json& port);

// A flag as the edge objects write it: 1, 0 or null.
nlohmann::json flag_number(const std::optional<bool>& flag);

}  // namespace ndd::methods::edge
