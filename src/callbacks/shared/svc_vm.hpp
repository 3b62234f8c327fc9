// The dispatcher's own start and stop of a VM, with no client behind it (the guest completion
// sequence, an edge router's creation, an import's restored VM): the wanted status written, the
// VM's item sent to the VM agent of its node as an "svc" job, whose reply the VM agent reply
// area handles without a journal row. Nothing waits for the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::vm::handlers {

inline constexpr std::string_view kSvcVmLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::svc_vm";
// JobRecord::internal of these commands.
inline constexpr std::string_view kSvcInternal = "svc";

// One such command as prepared: the records its reply finds, the command, where it goes, and how
// the wanted status it wrote is put back when it cannot go out.
struct SvcVmCommand {
  std::string rpc_id;
  std::string method;
  std::int32_t vm_id = 0;
  std::int32_t node = 0;
  stores::ViRecord vi;
  stores::JobRecord job;
  std::shared_ptr<const frame::AgentCommand> command;
  std::function<boost::asio::awaitable<void>()> put_back;
};

// Everything is read and decided before anything is written: a VM, pool, view, port, disk or node
// that cannot be had fails with nothing changed. Then the wanted status (3 start, else stop) and
// binding are written and the item read again as the agent must see it; a failure from there
// puts the wanted status and binding back while they still hold what this call wrote. Errors:
// DatabaseError "PostgreSQL pool not initialized", "svc_vm: fetch rhost: {}", "svc_vm: VM id={}
// has no pool", "svc_vm: pool_of_vm: {}", "Failed to retreive v4 vm item: {}", "VM id={} not
// found", "svc_vm: fetch ports error: {}", "svc_vm: fetch disks error: {}"; the node resolver's.
boost::asio::awaitable<Result<SvcVmCommand, error::DispatcherError>> prepare_svc_vm_command(const ReplyAreaContext& ctx,
                                                                                         std::string method,
                                                                                         std::int32_t vm_id,
                                                                                         std::int32_t wanted);

// What follows the command's send: INFO "svc_vm: rpc_id={} vm_id={} method={} → relayed to
// node={}", or, its records gone already, the wanted status put back.
boost::asio::awaitable<void> after_svc_vm_send(const SvcVmCommand& command, const Result<void, error::DispatcherError>& sent);

// The command prepared and sent through the context's relay (for the callers outside a flow).
// "vms-start" with the wanted status 3, "vms-stop" with 1.
boost::asio::awaitable<Result<void, error::DispatcherError>> start_svc_vm(const ReplyAreaContext& ctx,
                                                                        std::int32_t vm_id);
boost::asio::awaitable<Result<void, error::DispatcherError>> stop_svc_vm(const ReplyAreaContext& ctx,
                                                                       std::int32_t vm_id);
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_svc_vm_command(const ReplyAreaContext& ctx,
                                                                                std::string method, std::int32_t vm_id,
                                                                                std::int32_t wanted);

}  // namespace ndd::callbacks::vm::handlers
