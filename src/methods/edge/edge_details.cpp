/*
 * Builds the JSON objects that describe an edge and its ports from database rows. Absent values
 * are written as null, not left out, so an object always has the same members. The port objects
 * are then filed by put_edge_port, which takes the key from the finished object rather than from
 * the row.
 */
#include "methods/edge/edge_details.hpp"

#include <string>
#include <string_view>

#include "db/entities/edge/ports.hpp"

namespace ndd::methods::edge {

using nlohmann::json;

namespace {

// Slots 0 to 4 are the VM's own; the edge counts its ports from slot 5 as 1.
constexpr std::int32_t kFirstPortSlot = 4;

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

// An unset flag stays null, so it can be told apart from one that is off, which gives 0.
json flag_number(const std::optional<bool>& flag) { return flag ? json(*flag ? 1 : 0) : json(nullptr); }

json edge_details(const db::entities::edge::EdgePortRow& row) {
  return {{"GI_object", flag_number(row.gi_object)},
          {"base_version", row.base_version},
          {"ctrl_version", row.ctrl_version},
          {"deploy_ts", or_null(row.deploy_ts)},
          {"edge_id", row.edge_id},
          {"modified", or_null(row.modified)},
          {"oper_progress", or_null(row.oper_progress)},
          {"oper_status", row.oper_status},
          {"oper_ts", or_null(row.oper_ts)},
          {"owner", row.owner},
          {"vdc_id", or_null(row.vdc_id)},
          {"vm_id", row.vm_id}};
}

json edge_port_details(const db::entities::edge::EdgePortRow& row) {
  json v6 = json::array();
  if (row.address_v6) {
    std::string_view rest = *row.address_v6;
    // Empty pieces are dropped, so "a,,b" gives two addresses and an empty text gives none. The
    // loop ends at the last piece, where no comma is left.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) v6.push_back(std::string(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The row holds the VM's slot, so slot 5 is shown as 1 and slot 8 as 4.
  return {{"address", or_null(row.address)},
          {"address_v6", std::move(v6)},
          {"ifname", row.port_id},
          {"ip_guard", flag_number(row.ip_guard)},
          {"mac", or_null(row.port_mac)},
          {"network_id", row.network_id},
          {"port_id", row.port_id},
          {"ratelimit_mbits", or_null(row.ratelimit_mbits)},
          {"slot", row.slot - kFirstPortSlot}};
}

json edge_list_port_details(const db::entities::edge::EdgeListRow& row) {
  // The list's query gives the slot counted from the first port already.
  return {{"address", or_null(row.address)},
          {"ifname", or_null(row.port_id)},
          {"network_id", or_null(row.network_id)},
          {"port_id", or_null(row.port_id)},
          {"ratelimit_mbits", or_null(row.ratelimit_mbits)},
          {"slot", or_null(row.slot)}};
}

void put_edge_port(json& ports, PortKeys keys, const json& port) {
  // The port is const, so the chosen member must exist in it. The key is the value's JSON text: 12
  // becomes "12", and a null would become "null".
  const json& key = keys == PortKeys::ByPort ? port["port_id"] : port["network_id"];
  ports[key.dump()] = port;
}

}  // namespace ndd::methods::edge
