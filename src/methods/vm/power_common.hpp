// What vms-start, vms-stop and vms-restart share: the checks before anything is written, the
// agent's view of the VM, and the command with its pending records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/summaries.hpp"
#include "db/entities/vm/views.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "domain/vm/speculative_claim.hpp"

namespace ndd::auth {
struct CallerGrants;
}

namespace ndd::methods::vm::power {

// The frame's method (its wire name, first in every log line) and log target are the request's.
struct PowerRequest {
  std::int32_t vm_id = 0;
  std::optional<std::uint16_t> hard_timeout;
  std::optional<std::uint8_t> noacpi;
};

// A grant with no scope, or a vDC scope naming `vdc`.
bool grants_allow_vdc(const auth::CallerGrants& grants, std::int32_t vdc);

// In order: no active migration, the VM exists, it is in the caller's scope and its vDC is
// granted, it is not locked, hard_timeout is at most 999 and noacpi at most 1. Nothing written.
boost::asio::awaitable<Result<db::entities::vm::VmPowerSummaryRow, error::DispatcherError>> check_power_request(
    frame::RouteContext& ctx, const PowerRequest& request);

// The vDC quota and the RAM of `node` (none: the VM's own node). A start adds the VM's own
// vCPUs and RAM to the running figures and refuses with the Start errors; a restart (`restart`)
// is already counted and refuses with the Restart errors.
boost::asio::awaitable<Result<void, error::DispatcherError>> check_quota_and_ram(
    frame::RouteContext& ctx, const PowerRequest& request, const db::entities::vm::VmPowerSummaryRow& summary,
    bool restart, std::optional<std::int32_t> node);

// The VM as its agent sees it. Errors: StartStopVmItemError, StartStopVmNotExists.
struct AgentView {
  db::entities::vm::VmGetV4InternalRow row;
  std::vector<db::entities::vm::VmV4InternalPortRow> ports;
  std::vector<db::entities::vm::VmV4InternalDiskRow> disks;
};
boost::asio::awaitable<Result<AgentView, error::DispatcherError>> load_agent_view(frame::RouteContext& ctx,
                                                                                  const PowerRequest& request);
// The same view for a method whose every failure to read it (the VM not found in the caller's
// scope included) is its own item error, `item_error`.
boost::asio::awaitable<Result<AgentView, error::DispatcherError>> load_agent_view(
    frame::RouteContext& ctx, std::int32_t vm_id, error::DispatcherError (*item_error)(std::string text));

// A command for a VM bound to another node than its pool's: the item carries no pool, its guest
// JSON goes under "guest" and its console host is `node`'s public address when the node has one.
boost::asio::awaitable<void> adapt_item_for_remote(frame::RouteContext& ctx, nlohmann::json& item,
                                                   std::int32_t node);

struct PowerCommand {
  std::int32_t node = 0;                 // whose agent gets it
  bool remote = false;                   // params carry node_id
  std::optional<std::int32_t> binding;   // the ViRecord's params.node_id
  nlohmann::json item;
  std::optional<std::string> context;    // the job's internal context
};

// Stores the ViRecord and the JobRecord under the request's rpc_id and publishes the command to
// the node's VM agent (ctx.relay: nothing stays behind when that fails). Logs INFO
// "<method>: rpc_id=<id> vm_id=<id> → relayed to node=<node>" once it is out.
boost::asio::awaitable<frame::MethodResult> send_power_command(frame::RouteContext& ctx,
                                                                   const PowerRequest& request,
                                                                   const AgentView& view, PowerCommand command);

// Everything after a successful claim, whose revert the caller registered with its frame right
// after the claim statement (before anything else is awaited, so that a cancellation at any later
// point finds it; domain/vm/speculative_claim): the saved state as the job's context (left out,
// with a WARN, for a status outside the dictionary), the agent's view and item (`remote_start` as
// the item's override), the remote edits, the command. Any failure then has the frame revert the
// claim by compare-and-set; a cancelled handler leaves the revert to the service's task group.
struct ClaimedCommand {
  db::entities::vm::VmWantedState previous;
  std::int32_t node = 0;
  bool remote = false;
  std::optional<std::int32_t> binding;
  std::optional<bool> remote_start;
};
boost::asio::awaitable<frame::MethodResult> relay_claimed(frame::RouteContext& ctx,
                                                              const PowerRequest& request, ClaimedCommand command);

// A stop (`restart` false) or a restart: check_power_request; for a restart check_quota_and_ram
// (a running VM is already counted); the VM's command target (VmTargets::command_target) and the
// item's version (require_agent_item_version); the claim of the wanted status `wanted` for the
// target's binding (a restart writes the target's node as last_node too; the claim's own errors
// StartStopDbError and StartStopVmNotExists), its revert registered at once, and relay_claimed on
// the target's node.
boost::asio::awaitable<frame::MethodResult> stop_or_restart(frame::RouteContext& ctx,
                                                                const PowerRequest& request, std::int32_t wanted,
                                                                bool restart);

// Refuses a VM of hardware version 3 or older (StartStopVmItemError "hw_version < 4 not supported").
Result<void, error::DispatcherError> require_agent_item_version(const db::entities::vm::VmPowerSummaryRow& summary);

// The request's rpc_id: its id as lower-case hyphenated text.
std::string rpc_id_of(const frame::RouteContext& ctx);

}  // namespace ndd::methods::vm::power
