// The dispatcher's own start and stop of a VM, with no client behind it (the guest completion
// sequence, an edge router's creation, an import's restored VM): the wanted status written, the
// VM's item sent to the VM agent of its node as an "svc" job, whose reply the VM agent reply
// area handles without a journal row. Nothing waits for the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
class RequestStores;
}

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kSvcVmLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::svc_vm";
// JobRecord::internal of these commands.
inline constexpr std::string_view kSvcInternal = "svc";

// "vms-start" with the wanted status 3.
boost::asio::awaitable<Result<void, error::DispatcherError>> start_svc_vm(const services::Services& services,
                                                                        const stores::RequestStores& stores,
                                                                        std::int32_t vm_id);
// "vms-stop" with the wanted status 1.
boost::asio::awaitable<Result<void, error::DispatcherError>> stop_svc_vm(const services::Services& services,
                                                                       const stores::RequestStores& stores,
                                                                       std::int32_t vm_id);

// Everything is read and decided before anything is written: a VM, pool, view, port, disk or node
// that cannot be had fails with nothing changed. Then the wanted status (3 start, else stop) and
// binding are written, the item read again as the agent must see it, and the command stored and
// published; a failure from there removes both store rows and puts the wanted status and binding
// back while they still hold what this call wrote. Errors: DatabaseError "PostgreSQL pool not
// initialized", "svc_vm: fetch rhost: {}", "svc_vm: VM id={} has no pool", "svc_vm: pool_of_vm:
// {}", "Failed to retreive v4 vm item: {}", "VM id={} not found", "svc_vm: fetch ports error: {}",
// "svc_vm: fetch disks error: {}"; the node resolver's, the stores' and the publisher's errors.
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_svc_vm_command(const services::Services& services,
                                                                                const stores::RequestStores& stores,
                                                                                std::string method, std::int32_t vm_id,
                                                                                std::int32_t wanted);

}  // namespace ndd::callbacks::vm::handlers
