// The compute pipeline of vm-migrate: a running VM moved to another node by its VM agents, the
// destination receiving (vms-receive) while the source sends (vms-send), the VM's storage copied
// first by the storage agents of the two nodes unless it is on NVMe. The replies come to waiters
// of the request stores, the VM's status events through the migration watch; the record moves
// on all along, and the completion ends it. Runs as a task of the services' task group and
// reaches the services through `source` (no request deadline).
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "frame/port_source.hpp"

namespace ndd::domain::vm {

boost::asio::awaitable<void> run_compute_migration(frame::PortSource source, core::Uuid migration_id,
                                                   std::int32_t vm_id, std::int32_t target_node_id,
                                                   std::uint32_t timeout_sec, std::uint32_t switchover_ms);

}  // namespace ndd::domain::vm
