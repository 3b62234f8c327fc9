// A VM's network ports and disks in slot order, for the client view (v4) and for the agent's
// view (internal). Held items (a port or disk detached while a snapshot holds it) are left
// out. One statement each; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

struct VmV4PortRow {
  std::int32_t port_id = 0;
  std::int32_t network_id = 0;
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::string> address;     // the greatest IPv4 address by text, without mask
  std::optional<std::string> port_mac;
  std::optional<bool> ip_guard;
  std::optional<bool> mac_guard;
  std::optional<std::int32_t> slot;
  std::optional<std::string> gw;
  std::optional<std::int32_t> net_mask;
  std::optional<std::string> ci_netmask;
  std::optional<std::string> net_cidr;
  std::optional<std::string> address_v6;  // IPv6 addresses sorted by text, joined with ","
};

struct VmV4InternalPortRow {
  std::int32_t port_id = 0;
  std::int32_t network_id = 0;
  std::optional<std::int32_t> ratelimit_mbits;
  std::optional<std::string> address;
  std::optional<std::string> port_mac;
  std::optional<bool> ip_guard;
  std::optional<bool> mac_guard;
  std::optional<std::int32_t> slot;
  std::optional<std::string> gw;
  std::optional<std::int32_t> net_mask;
  std::optional<std::string> ci_netmask;
  std::optional<std::string> net_cidr;
  std::optional<std::int32_t> mtu;
  std::optional<std::int32_t> backend;
  std::optional<std::string> vale_switch_name;
  std::optional<std::string> address_v6;
  std::optional<std::string> gw_v6;
  std::optional<std::int32_t> masklen_v6;
};

struct VmV4DiskRow {
  std::string guid;  // decimal GUID
  std::optional<std::int32_t> iops_limit;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::int64_t> volsize;
  std::int32_t slot = 0;
  std::optional<std::string> ud_name;
  std::optional<std::string> name;
  std::optional<std::int32_t> sector_logical;
  std::optional<std::int32_t> sector_physical;
};

struct VmV4InternalDiskRow {
  std::string guid;
  std::string name;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::int64_t> volsize;
  std::int32_t slot = 0;
  std::optional<std::string> ud_name;
  std::optional<std::int32_t> sector_logical;
  std::optional<std::int32_t> sector_physical;
  std::optional<std::string> nvmf_inet;
};

// Ports whose on_hold is false (NULL counts as held), slot ascending, NULL slot last.
Result<std::vector<VmV4PortRow>, DbError> fetch_vm_v4_ports(Tx& tx, VmId vm_id);
Result<std::vector<VmV4InternalPortRow>, DbError> fetch_vm_network_ports_internal(Tx& tx, VmId vm_id);

// Assignments not on hold (NULL shown), joined to their dataset only.
Result<std::vector<VmV4DiskRow>, DbError> fetch_vm_v4_disks(Tx& tx, VmId vm_id);
// Assignments whose on_hold is false, with the VM row and the dataset's pool required.
Result<std::vector<VmV4InternalDiskRow>, DbError> fetch_vm_disks_internal(Tx& tx, VmId vm_id);

// The disk-list statement as the model builder writes it (kept beside its constant for tests).
std::string build_vm_v4_disks_sql();

}  // namespace ndd::db::entities::vm
