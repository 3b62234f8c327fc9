// The row records of the `network` tables, with their entity models (table, columns in record
// order, key, relations), the port request and the single-column rows the port flows read. Each
// record reads its columns by name through the toolkit's `field` (common.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/entities/network/entity.hpp"
#include "db/entities/network/values.hpp"

namespace ndd::db {
class Row;
}

namespace ndd::db::entities::network {

// network.network_instance: one virtual network.
struct NetworkNetworkInstanceRow {
  static constexpr std::string_view kTable = "network.network_instance";
  static constexpr std::array<std::string_view, 16> kColumns{
      "id",      "network_type_id", "name",    "net_cidr",   "net_cidr_v6",          "vlan_id",
      "qinq_id", "mtu",             "creator", "backend",    "vxlan_multicast_addr", "default_gw",
      "default_gw_v6", "ext_managed_ippool", "gi_object", "modified"};
  static constexpr std::array<std::string_view, 1> kKey{"id"};

  std::int32_t id = 0;
  std::optional<std::int32_t> network_type_id;
  std::optional<std::string> name;
  std::optional<InetValue> net_cidr;
  std::optional<InetValue> net_cidr_v6;
  std::optional<std::int32_t> vlan_id;
  std::optional<std::int32_t> qinq_id;
  std::optional<std::int32_t> mtu;
  std::optional<std::int32_t> creator;
  std::optional<std::int32_t> backend;
  std::optional<InetValue> vxlan_multicast_addr;
  std::optional<InetValue> default_gw;
  std::optional<InetValue> default_gw_v6;
  std::optional<bool> ext_managed_ippool;
  std::optional<bool> gi_object;
  std::optional<Timestamp> modified;

  static Result<NetworkNetworkInstanceRow, DbError> decode(const Row& row, std::string_view prefix);
};

// network.vdc_assignment: a network made available to a vDC, with its address limit.
struct NetworkVdcAssignmentRow {
  static constexpr std::string_view kTable = "network.vdc_assignment";
  static constexpr std::array<std::string_view, 3> kColumns{"network_id", "vdc_id", "addr_limit"};
  static constexpr std::array<std::string_view, 2> kKey{"network_id", "vdc_id"};
  static constexpr std::array<Relation, 1> kRelations{
      Relation{"network", "network.vdc_assignment", "network_id", "network.network_instance", "id"}};

  std::int32_t network_id = 0;
  std::int32_t vdc_id = 0;
  std::optional<std::int32_t> addr_limit;  // none: no limit

  static Result<NetworkVdcAssignmentRow, DbError> decode(const Row& row, std::string_view prefix);
};

// network.vale_port: one NIC of a VM or an edge router.
struct NetworkValePortRow {
  static constexpr std::string_view kTable = "network.vale_port";
  static constexpr std::array<std::string_view, 7> kColumns{"id",       "network_id", "ratelimit_mbits", "port_mac",
                                                            "ip_guard", "mac_guard",  "on_hold"};
  static constexpr std::array<std::string_view, 1> kKey{"id"};
  static constexpr std::array<Relation, 2> kRelations{
      Relation{"network", "network.vale_port", "network_id", "network.network_instance", "id"},
      Relation{"vm_slot_assignments", "vm.vale_port_assignment", "port_id", "network.vale_port", "id"}};
  // MACs are unique over all ports: made MACs are drawn without a lock, and this index decides.
  static constexpr std::string_view kUniqueMac = "vale_port_port_mac_key";

  std::int32_t id = 0;
  std::int32_t network_id = 0;
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::string> port_mac;
  std::optional<bool> ip_guard;
  std::optional<bool> mac_guard;
  bool on_hold = false;

  static Result<NetworkValePortRow, DbError> decode(const Row& row, std::string_view prefix);
};

// network.ippool_blockaddr: one address of a network's IPv4 pool.
struct NetworkIppoolBlockaddrRow {
  static constexpr std::string_view kTable = "network.ippool_blockaddr";
  static constexpr std::array<std::string_view, 2> kColumns{"network_id", "an_address"};
  static constexpr std::array<std::string_view, 2> kKey{"network_id", "an_address"};
  // The unique index the network methods recognise a duplicate address by.
  static constexpr std::string_view kUniqueIndex = "ippool_blockaddr_network_id_an_address_idx";

  std::int32_t network_id = 0;
  InetValue an_address;

  static Result<NetworkIppoolBlockaddrRow, DbError> decode(const Row& row, std::string_view prefix);
};

// network.ippool_reserved_v6: an IPv6 address automatic allocation must not hand out.
struct NetworkIppoolReservedV6Row {
  static constexpr std::string_view kTable = "network.ippool_reserved_v6";
  static constexpr std::array<std::string_view, 2> kColumns{"network_id", "an_address"};
  static constexpr std::array<std::string_view, 2> kKey{"network_id", "an_address"};
  static constexpr std::string_view kUniqueIndex = "ippool_reserved_v6_network_id_an_address_idx";

  std::int32_t network_id = 0;
  InetValue an_address;

  static Result<NetworkIppoolReservedV6Row, DbError> decode(const Row& row, std::string_view prefix);
};

// network.ippool_port_allocations: an address (IPv4 or IPv6) held by a port.
struct NetworkIppoolPortAllocationsRow {
  static constexpr std::string_view kTable = "network.ippool_port_allocations";
  static constexpr std::array<std::string_view, 5> kColumns{"id", "port", "address", "network", "on_hold"};
  static constexpr std::array<std::string_view, 1> kKey{"id"};
  // One address per network: a second holder of an address is refused by this constraint.
  static constexpr std::string_view kUniqueAddress = "ippool_port_allocations_network_address_key";

  std::int32_t id = 0;
  std::int32_t port = 0;
  InetValue address;
  std::int32_t network = 0;
  bool on_hold = false;

  static Result<NetworkIppoolPortAllocationsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// network.physical_link: a physical interface of a node, identified by (node, name).
struct NetworkPhysicalLinkRow {
  static constexpr std::string_view kTable = "network.physical_link";
  static constexpr std::array<std::string_view, 8> kColumns{"node", "name", "mac",    "flags",
                                                            "media", "opts", "status", "last_seen"};
  static constexpr std::array<std::string_view, 2> kKey{"node", "name"};

  std::int32_t node = 0;
  std::string name;
  std::string mac;
  std::optional<std::string> flags;
  std::optional<std::string> media;
  std::optional<std::string> opts;
  std::int32_t status = 0;
  std::optional<Timestamp> last_seen;

  static Result<NetworkPhysicalLinkRow, DbError> decode(const Row& row, std::string_view prefix);
};

// network.lagg_port: a member port of a node's link aggregate, identified by (node, lagg, name).
struct NetworkLaggPortRow {
  static constexpr std::string_view kTable = "network.lagg_port";
  static constexpr std::array<std::string_view, 7> kColumns{
      "node", "lagg", "name", "flag_active", "flag_collecting", "flag_distributing", "last_seen"};
  static constexpr std::array<std::string_view, 3> kKey{"node", "lagg", "name"};

  std::int32_t node = 0;
  std::string lagg;
  std::string name;
  std::optional<bool> flag_active;
  std::optional<bool> flag_collecting;
  std::optional<bool> flag_distributing;
  std::optional<Timestamp> last_seen;

  static Result<NetworkLaggPortRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The request for one NIC of a VM, as the VM and NIC methods fill it.
struct NetworkPortInput {
  std::int32_t network_id = 0;
  std::optional<std::string> address;  // requested IPv4 address
  std::optional<std::string> mac;      // used on a federative network only
  std::int32_t ip_guard = 1;           // 0 off, anything else on
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::vector<std::string>> address_v6;  // requested IPv6 addresses, in order
  bool skip_v4 = false;
  bool skip_v6 = false;
  std::int32_t slot = 0;  // the callers' numbering; stored as slot + 4
};

// Single-column rows of hand-written statements.
struct CountRow {
  std::int64_t cnt = 0;
  static Result<CountRow, DbError> decode(const Row& row, std::string_view prefix);
};
struct FoundRow {
  std::optional<bool> found;
  static Result<FoundRow, DbError> decode(const Row& row, std::string_view prefix);
};
struct InsertedIdRow {
  std::int32_t id = 0;
  static Result<InsertedIdRow, DbError> decode(const Row& row, std::string_view prefix);
};

}  // namespace ndd::db::entities::network
