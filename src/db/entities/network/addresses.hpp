// Port address assignment: the per-port address step of VM port creation and NIC addition. It
// names the port, gives it its IPv4 address from the network's pool (or the requested one) and
// its IPv6 addresses (the requested ones, or one chosen automatically), in the flow's
// transaction, which it neither commits nor rolls back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/network/values.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class Row;
class Tx;
}  // namespace ndd::db

namespace ndd::db::entities::network {

// Which flow runs the step: VM creation, cloning and import, or adding one NIC. It chooses the
// VmError kinds, five messages, whether the step takes the IP-pool lock itself (AddNic) and when
// the default-gateway check runs.
enum class PortAddressFlavour { Create, AddNic };

// The port's names: "vale_1_12:501" and "vale_1_12" ("vmbridge_" for networks of type 4).
struct ValePortNameRow {
  std::string port_name;
  std::string vale_switch_name;
  std::optional<bool> ext_managed_ippool;
  std::optional<std::int32_t> network_type_id;

  static Result<ValePortNameRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The port's IPv4 values; all absent when IPv4 is skipped.
struct PortAddressValues {
  std::optional<std::string> address;    // without prefix length
  std::optional<std::string> gw;         // the network's gateway, without prefix length
  std::optional<std::int32_t> net_mask;  // prefix length of the network's IPv4 CIDR
  std::optional<std::string> ci_netmask; // dotted netmask, 255.255.255.0
  std::optional<std::string> net_cidr;   // 10.20.0.0/24
};

struct AssignedPortAddresses {
  ValePortNameRow names;
  PortAddressValues v4;
};

// The step for `port_id`, whose network.vale_port and vm.vale_port_assignment rows the flow has
// written. `address` is trimmed of Unicode white space (blank counts as absent); an empty
// `address_v6` counts as absent and gets one automatic address; the skip flags are the effective
// ones. The automatic choice never hands out the network's gateway and takes the pool's
// addresses in numeric order. IPv6 addresses are recorded, not returned.
Result<AssignedPortAddresses, error::DispatcherError> assign_port_addresses(
    Tx& tx, PortAddressFlavour flavour, std::int32_t network_id, std::int32_t port_id,
    std::optional<std::string> address, std::optional<std::vector<std::string>> address_v6, bool skip_v4,
    bool skip_v6, const std::optional<InetValue>& net_cidr_v6);

namespace detail {
// The same, running `after_names` between the port-name query and the IPv4 work (VM creation
// reads the network's MTU there).
Result<AssignedPortAddresses, error::DispatcherError> assign_port_addresses(
    Tx& tx, PortAddressFlavour flavour, std::int32_t network_id, std::int32_t port_id,
    std::optional<std::string> address, std::optional<std::vector<std::string>> address_v6, bool skip_v4,
    bool skip_v6, const std::optional<InetValue>& net_cidr_v6,
    const std::function<Result<void, error::DispatcherError>()>& after_names);
}  // namespace detail

}  // namespace ndd::db::entities::network
