// What vms-suspend, vms-resume, vms-suspend-pool and vms-resume-pool share: the feature switch,
// the pool name form, and the tails that carry the command to the VM agent once every check has
// passed (for one VM: once the VM lock is held and the wanted status written under it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db::entities::vm {
struct VmWantedState;
}

namespace ndd::methods::vm::suspend {

// The wanted (admin) status of a suspended VM.
inline constexpr std::int32_t kSuspendedStatus = 11;

// The cluster option feature.suspend-resume.
bool feature_enabled(const frame::RouteContext& ctx);

// A failed transaction of a method: a refusal as it stands, a database failure as the method's own
// DB error (`db_error`, given the database's text).
error::DispatcherError tx_failure(const frame::TxFailure& failure, error::DispatcherError (*db_error)(std::string));

// A pool name the pool methods take: "z" followed by two or three digits.
bool is_pool_name(std::string_view name) noexcept;

// The job's pending context of a method that wrote the wanted status: {"prev_admin_status":<status>},
// with the node binding it replaced when it wrote one ("prev_node").
std::string prev_status_context(std::int32_t status, std::optional<std::int32_t> rhost,
                                std::optional<std::int32_t> last_node, bool with_binding);

// The command of one VM, sent once its lock is held and its wanted status written.
// The frame's method (its wire name, first in every log line) and log target are the request's.
struct VmCommand {
  std::int32_t vm_id = 0;
  // The method's own error for a view of the VM that cannot be read ("Failed to retreive v4 vm item: {}").
  error::DispatcherError (*item_error)(std::string text) = nullptr;
  // The VM runs away from its pool's node, on this node: the item carries no pool, its guest JSON
  // goes under "guest", its console host is the node's public address, and the params name the node.
  std::optional<std::int32_t> remote_node;
  // The node whose agent gets the command; none: the node the cluster manager runs the VM's pool on.
  std::optional<std::int32_t> node;
  // The VM agent record's params, and the job's pending context.
  nlohmann::json vi_params;
  std::optional<std::string> context;
};

// Registers the undo of a lock this request took and the wanted status it wrote under it
// (`claimed_status` over `claim`, none when it wrote none) with the handler's frame: any later failure releases the lock, then
// reverts the claim, logging the revert's outcome under the method's target (DEBUG "<method>:
// admin status reverted to <restore_status> on error path vm_id=<id>", or "... not in <status> on
// error path, left as is ..."); a cancelled handler leaves both to the service's task group.
void undo_lock_and_claim(frame::RouteContext& ctx, std::int32_t vm_id, std::int32_t claimed_status,
                         const std::optional<db::entities::vm::VmWantedState>& claim, std::int32_t restore_status);

// The VM's agent view and item, the command {"item", "node_id"}, its pending records (the job
// owns the VM lock: the reply area or the time-out releases it) and the relay. A failure has the
// frame undo what undo_lock_and_claim registered. INFO "<method>: rpc_id=<id> vm_id=<id> →
// relayed to node=<n>".
boost::asio::awaitable<frame::MethodResult> relay_vm_command(frame::RouteContext& ctx, VmCommand command);

// The command of a pool's VMs, for the agent of the node that runs the pool's service.
struct PoolCommand {
  std::string pool_name;
  nlohmann::json params;
};

// The pool's node first (a pool the cluster manager does not report leaves nothing behind), then
// both records and the command (ctx.relay: a failed store or publish removes both records).
// INFO "<method>: rpc_id=<id> pool_name=<name> → relayed".
boost::asio::awaitable<frame::MethodResult> relay_pool_command(frame::RouteContext& ctx,
                                                                    PoolCommand command);

}  // namespace ndd::methods::vm::suspend
