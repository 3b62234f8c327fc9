// VM port creation and NIC addition: the two flows that write a VM's network ports
// (network.vale_port and vm.vale_port_assignment) with their MACs and addresses, inside the
// caller's transaction, which they neither commit nor roll back. On failure the caller abandons
// the transaction, and with it every row the flow wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/network/admission.hpp"
#include "db/entities/network/models.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::network {

// One port created for a VM; the callers build the VM's `network_ports` entries from it.
struct CreatedVmPort {
  std::int32_t port_id = 0;
  std::int32_t network_id = 0;
  std::int32_t slot = 0;  // as requested; stored as slot + 4
  std::string mac;        // the text sent for port_mac (requested or made), not the stored form
  std::string vale_switch_name;
  std::optional<std::string> address;
  std::optional<std::string> gw;
  std::optional<std::int32_t> net_mask;
  std::optional<std::string> ci_netmask;
  std::optional<std::string> net_cidr;
  std::optional<std::int32_t> mtu;
  std::optional<std::int32_t> ratelimit_mbits;
  std::int32_t ip_guard = 0;  // as requested, not reduced to a boolean
};

// Creates every requested port of the VM `vm_id` (vDC `vdc_id`), one after the other, in request
// order. `cluster_id` is the configured CLUSTER_ID, which fixes the first two octets of made
// MACs. The IP-pool locks of all requested networks are taken first, in ascending network id,
// so two calls sharing networks cannot deadlock. Failures are DispatcherError::Vm with the kinds
// of VM creation (VmError::CreateVmGenerationFailed and the Create* IPv6 kinds, the address
// limit's AddNicAddrLimitReached / AddNicDbError, PortAddressFamilyConflict).
Result<std::vector<CreatedVmPort>, error::DispatcherError> create_vm_ports(
    Tx& tx, std::uint16_t cluster_id, std::int32_t vm_id, std::int32_t vdc_id,
    const std::vector<NetworkPortInput>& requests, const MacDraw& draw = {});

// The NIC added by add_vm_nic.
struct AddedNic {
  std::int32_t port_id = 0;
  std::int32_t slot = 0;  // as requested
  std::string port_mac;
  std::optional<std::string> address;
  std::optional<std::string> gw;
  std::optional<std::int32_t> net_mask;
  std::optional<std::string> ci_netmask;
  std::optional<std::string> net_cidr;
};

// Adds the NIC `nic` (network, slot, IP guard with its default applied, rate limit, MAC,
// addresses, skip flags) to the VM or edge router `vm_id` of vDC `vdc_id`. The VM's slot lock
// comes first, then the network's IP-pool lock, under which the vDC's address limit is checked
// counting the addresses this NIC is about to take. Failures are DispatcherError::Vm with
// AddNicSlotOccupied, AddNicCreateFailed, PortAddressFamilyConflict, AddNicAddrLimitReached,
// AddNicDbError and the AddNic* IPv6 kinds.
Result<AddedNic, error::DispatcherError> add_vm_nic(Tx& tx, std::uint16_t cluster_id, std::int32_t vm_id,
                                                    std::int32_t vdc_id, const NetworkPortInput& nic,
                                                    const MacDraw& draw = {});

}  // namespace ndd::db::entities::network
