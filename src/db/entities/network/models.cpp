#include "db/entities/network/models.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::network {

Result<NetworkNetworkInstanceRow, DbError> NetworkNetworkInstanceRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NetworkNetworkInstanceRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.network_type_id = field<std::optional<std::int32_t>>(row, p, "network_type_id");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.net_cidr = field<std::optional<InetValue>>(row, p, "net_cidr");
    r.net_cidr_v6 = field<std::optional<InetValue>>(row, p, "net_cidr_v6");
    r.vlan_id = field<std::optional<std::int32_t>>(row, p, "vlan_id");
    r.qinq_id = field<std::optional<std::int32_t>>(row, p, "qinq_id");
    r.mtu = field<std::optional<std::int32_t>>(row, p, "mtu");
    r.creator = field<std::optional<std::int32_t>>(row, p, "creator");
    r.backend = field<std::optional<std::int32_t>>(row, p, "backend");
    r.vxlan_multicast_addr = field<std::optional<InetValue>>(row, p, "vxlan_multicast_addr");
    r.default_gw = field<std::optional<InetValue>>(row, p, "default_gw");
    r.default_gw_v6 = field<std::optional<InetValue>>(row, p, "default_gw_v6");
    r.ext_managed_ippool = field<std::optional<bool>>(row, p, "ext_managed_ippool");
    r.gi_object = field<std::optional<bool>>(row, p, "gi_object");
    r.modified = field<std::optional<Timestamp>>(row, p, "modified");
    return r;
  });
}

Result<NetworkVdcAssignmentRow, DbError> NetworkVdcAssignmentRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NetworkVdcAssignmentRow{field<std::int32_t>(row, p, "network_id"), field<std::int32_t>(row, p, "vdc_id"),
                                   field<std::optional<std::int32_t>>(row, p, "addr_limit")};
  });
}

Result<NetworkValePortRow, DbError> NetworkValePortRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NetworkValePortRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.network_id = field<std::int32_t>(row, p, "network_id");
    r.ratelimit_mbits = field<std::optional<std::int32_t>>(row, p, "ratelimit_mbits");
    r.port_mac = field<std::optional<std::string>>(row, p, "port_mac");
    r.ip_guard = field<std::optional<bool>>(row, p, "ip_guard");
    r.mac_guard = field<std::optional<bool>>(row, p, "mac_guard");
    r.on_hold = field<bool>(row, p, "on_hold");
    return r;
  });
}

Result<NetworkIppoolBlockaddrRow, DbError> NetworkIppoolBlockaddrRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NetworkIppoolBlockaddrRow{field<std::int32_t>(row, p, "network_id"), field<InetValue>(row, p, "an_address")};
  });
}

Result<NetworkIppoolReservedV6Row, DbError> NetworkIppoolReservedV6Row::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return NetworkIppoolReservedV6Row{field<std::int32_t>(row, p, "network_id"),
                                      field<InetValue>(row, p, "an_address")};
  });
}

Result<NetworkIppoolPortAllocationsRow, DbError> NetworkIppoolPortAllocationsRow::decode(const Row& row,
                                                                                         std::string_view p) {
  return decoding([&] {
    NetworkIppoolPortAllocationsRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.port = field<std::int32_t>(row, p, "port");
    r.address = field<InetValue>(row, p, "address");
    r.network = field<std::int32_t>(row, p, "network");
    r.on_hold = field<bool>(row, p, "on_hold");
    return r;
  });
}

Result<NetworkPhysicalLinkRow, DbError> NetworkPhysicalLinkRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NetworkPhysicalLinkRow r;
    r.node = field<std::int32_t>(row, p, "node");
    r.name = field<std::string>(row, p, "name");
    r.mac = field<std::string>(row, p, "mac");
    r.flags = field<std::optional<std::string>>(row, p, "flags");
    r.media = field<std::optional<std::string>>(row, p, "media");
    r.opts = field<std::optional<std::string>>(row, p, "opts");
    r.status = field<std::int32_t>(row, p, "status");
    r.last_seen = field<std::optional<Timestamp>>(row, p, "last_seen");
    return r;
  });
}

Result<NetworkLaggPortRow, DbError> NetworkLaggPortRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NetworkLaggPortRow r;
    r.node = field<std::int32_t>(row, p, "node");
    r.lagg = field<std::string>(row, p, "lagg");
    r.name = field<std::string>(row, p, "name");
    r.flag_active = field<std::optional<bool>>(row, p, "flag_active");
    r.flag_collecting = field<std::optional<bool>>(row, p, "flag_collecting");
    r.flag_distributing = field<std::optional<bool>>(row, p, "flag_distributing");
    r.last_seen = field<std::optional<Timestamp>>(row, p, "last_seen");
    return r;
  });
}

Result<CountRow, DbError> CountRow::decode(const Row& row, std::string_view p) {
  return decoding([&] { return CountRow{field<std::int64_t>(row, p, "cnt")}; });
}
Result<FoundRow, DbError> FoundRow::decode(const Row& row, std::string_view p) {
  return decoding([&] { return FoundRow{field<std::optional<bool>>(row, p, "found")}; });
}
Result<InsertedIdRow, DbError> InsertedIdRow::decode(const Row& row, std::string_view p) {
  return decoding([&] { return InsertedIdRow{field<std::int32_t>(row, p, "id")}; });
}

}  // namespace ndd::db::entities::network
