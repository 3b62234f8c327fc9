#include "db/entities/network/models.hpp"

#include <fmt/format.h>

#include "db/tx.hpp"

namespace ndd::db::entities::network {

namespace decode {

namespace {

[[noreturn]] void bad_value(std::string_view column, std::string_view text) {
  throw DecodeError(DbError::other(fmt::format("error occurred while decoding column \"{}\": cannot read \"{}\" as the field's type",
                                               column, text))
                        .as(DbErrorKind::Query));
}

template <class T>
std::optional<T> read(const Row& row, std::string_view column) {
  if constexpr (std::is_same_v<T, InetValue>) {
    auto text = row.get<std::optional<std::string>>(column);
    if (!text) return std::nullopt;
    auto v = InetValue::parse(*text);
    if (!v) bad_value(column, *text);
    return v;
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    auto text = row.get<std::optional<std::string>>(column);
    if (!text) return std::nullopt;
    auto v = parse_timestamptz(*text);
    if (!v) bad_value(column, *text);
    return v;
  } else {
    return row.get<std::optional<T>>(column);
  }
}

}  // namespace

template <class T>
T required(const Row& row, std::string_view column) {
  auto v = read<T>(row, column);  // a missing column throws here
  if (!v) throw DecodeError(DbError::type_error(fmt::format("A null value was encountered while decoding \"{}\"", column)));
  return std::move(*v);
}

template <class T>
std::optional<T> optional(const Row& row, std::string_view column) {
  if (!row.has_column(column)) return std::nullopt;
  return read<T>(row, column);
}

template std::int32_t required<std::int32_t>(const Row&, std::string_view);
template std::int64_t required<std::int64_t>(const Row&, std::string_view);
template bool required<bool>(const Row&, std::string_view);
template std::string required<std::string>(const Row&, std::string_view);
template InetValue required<InetValue>(const Row&, std::string_view);
template std::optional<std::int32_t> optional<std::int32_t>(const Row&, std::string_view);
template std::optional<std::int64_t> optional<std::int64_t>(const Row&, std::string_view);
template std::optional<bool> optional<bool>(const Row&, std::string_view);
template std::optional<std::string> optional<std::string>(const Row&, std::string_view);
template std::optional<InetValue> optional<InetValue>(const Row&, std::string_view);
template std::optional<Timestamp> optional<Timestamp>(const Row&, std::string_view);

}  // namespace decode

using decode::optional;
using decode::required;

NetworkNetworkInstanceRow NetworkNetworkInstanceRow::from_query_result(const Row& row) {
  NetworkNetworkInstanceRow r;
  r.id = required<std::int32_t>(row, "id");
  r.network_type_id = optional<std::int32_t>(row, "network_type_id");
  r.name = optional<std::string>(row, "name");
  r.net_cidr = optional<InetValue>(row, "net_cidr");
  r.net_cidr_v6 = optional<InetValue>(row, "net_cidr_v6");
  r.vlan_id = optional<std::int32_t>(row, "vlan_id");
  r.qinq_id = optional<std::int32_t>(row, "qinq_id");
  r.mtu = optional<std::int32_t>(row, "mtu");
  r.creator = optional<std::int32_t>(row, "creator");
  r.backend = optional<std::int32_t>(row, "backend");
  r.vxlan_multicast_addr = optional<InetValue>(row, "vxlan_multicast_addr");
  r.default_gw = optional<InetValue>(row, "default_gw");
  r.default_gw_v6 = optional<InetValue>(row, "default_gw_v6");
  r.ext_managed_ippool = optional<bool>(row, "ext_managed_ippool");
  r.gi_object = optional<bool>(row, "gi_object");
  r.modified = optional<Timestamp>(row, "modified");
  return r;
}

NetworkVdcAssignmentRow NetworkVdcAssignmentRow::from_query_result(const Row& row) {
  NetworkVdcAssignmentRow r;
  r.network_id = required<std::int32_t>(row, "network_id");
  r.vdc_id = required<std::int32_t>(row, "vdc_id");
  r.addr_limit = optional<std::int32_t>(row, "addr_limit");
  return r;
}

NetworkValePortRow NetworkValePortRow::from_query_result(const Row& row) {
  NetworkValePortRow r;
  r.id = required<std::int32_t>(row, "id");
  r.network_id = required<std::int32_t>(row, "network_id");
  r.ratelimit_mbits = optional<std::int32_t>(row, "ratelimit_mbits");
  r.port_mac = optional<std::string>(row, "port_mac");
  r.ip_guard = optional<bool>(row, "ip_guard");
  r.mac_guard = optional<bool>(row, "mac_guard");
  r.on_hold = required<bool>(row, "on_hold");
  return r;
}

NetworkIppoolBlockaddrRow NetworkIppoolBlockaddrRow::from_query_result(const Row& row) {
  return {required<std::int32_t>(row, "network_id"), required<InetValue>(row, "an_address")};
}

NetworkIppoolReservedV6Row NetworkIppoolReservedV6Row::from_query_result(const Row& row) {
  return {required<std::int32_t>(row, "network_id"), required<InetValue>(row, "an_address")};
}

NetworkIppoolPortAllocationsRow NetworkIppoolPortAllocationsRow::from_query_result(const Row& row) {
  NetworkIppoolPortAllocationsRow r;
  r.id = required<std::int32_t>(row, "id");
  r.port = required<std::int32_t>(row, "port");
  r.address = required<InetValue>(row, "address");
  r.network = required<std::int32_t>(row, "network");
  r.on_hold = required<bool>(row, "on_hold");
  return r;
}

NetworkPhysicalLinkRow NetworkPhysicalLinkRow::from_query_result(const Row& row) {
  NetworkPhysicalLinkRow r;
  r.node = required<std::int32_t>(row, "node");
  r.name = required<std::string>(row, "name");
  r.mac = required<std::string>(row, "mac");
  r.flags = optional<std::string>(row, "flags");
  r.media = optional<std::string>(row, "media");
  r.opts = optional<std::string>(row, "opts");
  r.status = required<std::int32_t>(row, "status");
  r.last_seen = optional<Timestamp>(row, "last_seen");
  return r;
}

NetworkLaggPortRow NetworkLaggPortRow::from_query_result(const Row& row) {
  NetworkLaggPortRow r;
  r.node = required<std::int32_t>(row, "node");
  r.lagg = required<std::string>(row, "lagg");
  r.name = required<std::string>(row, "name");
  r.flag_active = optional<bool>(row, "flag_active");
  r.flag_collecting = optional<bool>(row, "flag_collecting");
  r.flag_distributing = optional<bool>(row, "flag_distributing");
  r.last_seen = optional<Timestamp>(row, "last_seen");
  return r;
}

CountRow CountRow::from_query_result(const Row& row) { return {required<std::int64_t>(row, "cnt")}; }
FoundRow FoundRow::from_query_result(const Row& row) { return {optional<bool>(row, "found")}; }
InsertedIdRow InsertedIdRow::from_query_result(const Row& row) { return {required<std::int32_t>(row, "id")}; }

}  // namespace ndd::db::entities::network
