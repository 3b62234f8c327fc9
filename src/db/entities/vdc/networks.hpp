// The networks of tenants: the assignment rows (network.vdc_assignment) the vDC network methods
// add, limit, take away and list, the networks they name, and the ports that keep a network in
// use by a vDC.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "db/entities/network/models.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vdc {

// The limit of one assignment (none clears it); the rows changed (0: no such assignment).
Result<std::uint64_t, DbError> set_vdc_assignment_addr_limit(Tx& tx, std::int32_t vdc_id, std::int32_t network_id,
                                                             std::optional<std::int32_t> addr_limit);
// The rows deleted (0 or 1).
Result<std::uint64_t, DbError> delete_vdc_assignment(Tx& tx, std::int32_t vdc_id, std::int32_t network_id);

// Port attachments of the vDC's VMs to ports of the network, held ones included (0 when the
// network is not assigned to the vDC).
Result<std::int64_t, DbError> count_vdc_network_ports(Tx& tx, std::int32_t vdc_id, std::int32_t network_id);

// The assignments of the listed vDCs, or whose network is listed (either list may be empty: it
// then selects nothing), in the database's order.
Result<std::vector<network::NetworkVdcAssignmentRow>, DbError> list_vdc_assignments(
    Tx& tx, const std::vector<std::int32_t>& vdc_ids, const std::vector<std::int32_t>& network_ids);
// The networks among `ids`; the networks user `creator` made.
Result<std::vector<network::NetworkNetworkInstanceRow>, DbError> find_networks_by_ids(
    Tx& tx, const std::vector<std::int32_t>& ids);
Result<std::vector<network::NetworkNetworkInstanceRow>, DbError> find_networks_by_creator(Tx& tx,
                                                                                        std::int32_t creator);

}  // namespace ndd::db::entities::vdc
