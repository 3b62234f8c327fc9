/*
 * Starts a VM in a fixed order: check the request, choose where it runs, check quota, RAM and
 * version, find the node that gets the command, probe whether the VM is already alive, claim the
 * row, relay. Nothing is written before the claim, so the earlier refusals have nothing to undo.
 * Two node values travel side by side: the target's node, which may be unknown for a local start,
 * and the command node, which must be known. The claim decides between competing requests; the
 * checks before it mainly give precise errors.
 */
#include "methods/vm/vms_start.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/summaries.hpp"
#include "db/pool.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "domain/vm/liveness.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_start";
constexpr std::string_view kLiveness = "VM_LIVENESS";
constexpr std::int32_t kRunning = vmdb::kStatusRunning;
constexpr std::int32_t kWindows = 7;
constexpr std::int64_t kGiB = 1073741824;

// For log lines only: a target without a node prints as nothing.
std::string node_text(std::optional<std::int32_t> node) { return node ? std::to_string(*node) : std::string(); }

// A named node must exist and be usable now: a row of node.node, enabled and ONLINE in the
// cluster manager's list.
boost::asio::awaitable<Result<void, DispatcherError>> require_usable_node(frame::RouteContext& ctx,
                                                                        std::int32_t node_id) {
  auto row = co_await frame::method_tx(
      ctx.db, frame::text_as<&VmError::StartStopDbError>,
      [&](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, node_id); }, frame::TxMode::Connection);
  if (!row) co_return unexpected(std::move(row.error()));
  if (!*row) co_return unexpected(VmError::StartNodeIdExceedsCluster());
  auto nodes = co_await zmq::query_node_status(ctx.config(), ctx.request.id.to_string());
  if (!nodes) co_return unexpected(std::move(nodes.error()));
  const auto online = placement::collect_online_node_ids(*nodes);
  if (std::find(online.begin(), online.end(), node_id) == online.end()) {
    NLOG_WARN(kLogTarget, "vms-start: node_id={} is not an enabled ONLINE node, start refused", node_id);
    co_return unexpected(VmError::StartBadNodeId());
  }
  co_return Result<void, DispatcherError>{};
}

boost::asio::awaitable<Result<std::int32_t, DispatcherError>> least_loaded(frame::RouteContext& ctx,
                                                                          std::optional<std::int32_t> pool_node,
                                                                          const vmdb::VmPowerSummaryRow& summary) {
  // kGiB is 64-bit, so the product is not worked out in 32 bits, where 2 GiB would already
  // overflow: ram_gb 4 gives 4294967296 bytes.
  co_return co_await placement::select_least_loaded_node(ctx.db.pool(), ctx.config(), ctx.request.id.to_string(),
                                                         pool_node, summary.vcpu_cores, summary.ram_gb * kGiB);
}

// The start refused because the claim found another status than 1 or 10, or the VM locked since
// the checks (a clone of it took the lock meanwhile).
boost::asio::awaitable<DispatcherError> not_claimed(frame::RouteContext& ctx, std::int32_t vm_id) {
  // Explains a refusal after the fact, so it sees the row as it is now, not as the claim saw it.
  // The lock is looked at first: a locked VM that is stopped would otherwise be reported as having
  // bad status 1. A failed read of the lock is passed over and the status decides.
  auto locked = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_locked(tx, vm_id); });
  if (locked && *locked) co_return VmError::StartStopVmLocked();
  auto status =
      co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_admin_status(tx, vm_id); });
  // The start is already refused, so a failed read is logged and not returned as a database error.
  // Status 0 in the answer stands for "could not be read" here and for "no status found" below.
  if (!status) {
    NLOG_WARN(kLogTarget, "vms-start: fetch_vm_admin_status failed vm_id={}: {}", vm_id, status.error().text());
    co_return VmError::StartBadAdminStatus(0);
  }
  if (!*status) co_return VmError::StartBadAdminStatus(0);
  if (**status == 11) co_return VmError::StartVmSuspended();
  if (**status == kRunning) co_return VmError::StartAlreadyRunning(kRunning);
  co_return VmError::StartBadAdminStatus(**status);
}

}  // namespace

std::optional<std::string> VmsStartParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

// Settles the cases tied to the pool node first, then picks a candidate and compares it with that
// node. The virtio-blk case precedes the Windows one, so such a VM never goes through placement,
// whatever its guest. A Remote target always has a node, which vms_start relies on; a Local one
// may have none.
boost::asio::awaitable<Result<StartTarget, DispatcherError>> choose_start_target(
    frame::RouteContext& ctx, std::int32_t vm_id, std::optional<std::int32_t> node_id,
    std::optional<std::int32_t> pool_node, const vmdb::VmPowerSummaryRow& summary) {
  using Kind = StartTarget::Kind;
  // With pool node 5, naming 5 or no node gives a local start and naming 6 is refused. When the
  // pool has no node, naming one is refused and naming none gives a local target without a node.
  if (!summary.nvme) {
    if (node_id && (!pool_node || *node_id != *pool_node)) co_return unexpected(VmError::StartVirtioBlkLocalOnly());
    NLOG_INFO(kLogTarget, "vms-start: nvme=false (virtio-blk), local pool start vm_id={}", vm_id);
    co_return StartTarget{Kind::Local, pool_node};
  }
  // An unknown setup state counts as unfinished: the pool node is the safe place.
  if (summary.os_type == kWindows && !summary.create_completed.value_or(false)) {
    // A named node must be the pool's own. With none named, placement is still asked and its
    // failure refuses the start, but the node it picks is dropped: the start stays local either
    // way.
    if (node_id) {
      if (!pool_node || *pool_node != *node_id) co_return unexpected(VmError::StartWindowsNotCompleted());
    } else if (auto placed = co_await least_loaded(ctx, pool_node, summary); !placed) {
      co_return unexpected(std::move(placed.error()));
    }
    NLOG_INFO(kLogTarget, "vms-start: Windows VM with create_completed=0, forcing local start for vm_id={}", vm_id);
    co_return StartTarget{Kind::Local, pool_node};
  }
  std::int32_t candidate = 0;
  if (node_id) {
    // The range is checked before the database and the cluster manager are asked. The two local
    // cases above have no such check, since there a named node has to equal the pool's.
    if (*node_id < 1 || *node_id > 99) co_return unexpected(VmError::StartBadNodeId());
    if (auto usable = co_await require_usable_node(ctx, *node_id); !usable)
      co_return unexpected(std::move(usable.error()));
    candidate = *node_id;
  } else {
    auto placed = co_await least_loaded(ctx, pool_node, summary);
    if (!placed) co_return unexpected(std::move(placed.error()));
    NLOG_INFO(kLogTarget, "vms-start: auto placement selected node_id={} for vm_id={}", *placed, vm_id);
    candidate = *placed;
  }
  // With pool node 3, candidate 3 starts locally and candidate 7 remotely. When the pool has no
  // node, each candidate counts as remote.
  if (pool_node && *pool_node == candidate) {
    NLOG_INFO(kLogTarget, "vms-start: node_id={} matches pool local node, switching to local start for vm_id={}",
              candidate, vm_id);
    co_return StartTarget{Kind::Local, candidate};
  }
  co_return StartTarget{Kind::Remote, candidate};
}

boost::asio::awaitable<frame::MethodResult> vms_start(frame::RouteContext& ctx, VmsStartParams p) {
  const power::PowerRequest request{p.id, p.hard_timeout, p.noacpi};
  auto summary = co_await power::check_power_request(ctx, request);
  if (!summary) co_return unexpected(std::move(summary.error()));
  auto pool_node = co_await frame::method_tx(
      ctx.db, frame::text_as<&VmError::StartStopDbError>,
      [&](db::Tx& tx) { return vmdb::fetch_pool_node_of_vm(tx, p.id); }, frame::TxMode::Connection);
  // This catches a failed query only. A pool without a node is a valid answer and goes on to
  // choose_start_target as an empty value.
  if (!pool_node) co_return unexpected(std::move(pool_node.error()));
  auto target = co_await choose_start_target(ctx, p.id, p.node_id, *pool_node, *summary);
  if (!target) co_return unexpected(std::move(target.error()));
  const bool remote = target->kind == StartTarget::Kind::Remote;
  // Set for a remote start only, and used as the node for the quota and RAM check, the claim and
  // the relay's binding. A local start passes none there even when the pool's node is known, so
  // the VM is not bound to it.
  const std::optional<std::int32_t> remote_node = remote ? target->node : std::nullopt;
  if (auto fits = co_await power::check_quota_and_ram(ctx, request, *summary, false, remote_node); !fits)
    co_return unexpected(std::move(fits.error()));
  if (auto version = power::require_agent_item_version(*summary); !version)
    co_return unexpected(std::move(version.error()));

  // The node whose agent gets the command: the remote node, or the one the cluster manager runs
  // the pool on.
  std::int32_t command_node = 0;
  if (remote) {
    // Safe to dereference because choose_start_target fills the node of every Remote target.
    command_node = *target->node;
  } else {
    // A local target may lack a node, and the command needs one, so it is looked up afresh from
    // the pool's name. A failed lookup ends the start here, before the claim.
    auto pool = co_await frame::method_tx(
        ctx.db, frame::text_as<&VmError::StartStopDbError>,
        [&](db::Tx& tx) { return vmdb::fetch_vm_pool_via_join(tx, p.id); }, frame::TxMode::Connection);
    if (!pool) co_return unexpected(std::move(pool.error()));
    std::string pool_name = *pool && (*pool)->pool_name ? *(*pool)->pool_name : std::string();
    auto node = co_await ctx.port<VmTargets>().pool_node(std::nullopt, std::move(pool_name));
    if (!node) co_return unexpected(std::move(node.error()));
    command_node = *node;
  }

  // Not already running anywhere.
  domain::vm::LivenessProbeReport report;
  // A failed probe does not stop the start: the report keeps its default contents and the verdict
  // is drawn from those.
  if (auto probed = co_await domain::vm::probe_vm_liveness(ctx, power::rpc_id_of(ctx)); probed) {
    report = std::move(*probed);
  } else {
    NLOG_WARN(kLogTarget, "{}: probe failed for vm_id={} ({}), start continues", kLiveness, p.id,
              probed.error().to_string());
  }
  // Judged against the target's node, not command_node. The two alive verdicts refuse the start
  // with different errors; NotRunning and Undetermined go on to the claim, which still checks the
  // status in the database.
  const auto verdict = domain::vm::liveness_verdict(report, p.id, target->node);
  switch (verdict.kind) {
    case domain::vm::LivenessVerdict::Kind::AliveOn:
      NLOG_WARN(kLogTarget, "{}: vm_id={} is alive on node={} (target={}), start refused; {}", kLiveness, p.id,
                verdict.node, node_text(target->node), domain::vm::liveness_probe_summary(report));
      co_return unexpected(VmError::StartAliveOnOtherNode());
    case domain::vm::LivenessVerdict::Kind::AliveOnTarget:
      NLOG_INFO(kLogTarget, "{}: vm_id={} is already alive on the target node={}", kLiveness, p.id, verdict.node);
      co_return unexpected(VmError::StartAlreadyRunning(kRunning));
    case domain::vm::LivenessVerdict::Kind::NotRunning: break;
    case domain::vm::LivenessVerdict::Kind::Undetermined:
      if (report.disabled)
        NLOG_DEBUG(kLogTarget, "{}: probe disabled, start of vm_id={} continues unchecked", kLiveness, p.id);
      else
        NLOG_WARN(kLogTarget, "{}: liveness of vm_id={} is undetermined, start continues; {}", kLiveness, p.id,
                  domain::vm::liveness_probe_summary(report));
      break;
  }

  // The claim: one statement that only takes a stopped (1) or new (10) VM, and not one locked since
  // the checks: a clone locks its source and then checks it is stopped, so of the two only the
  // first to reach the row goes on. In a transaction: a failed call has written nothing (see
  // power::stop_or_restart).
  auto previous = co_await frame::method_tx(ctx.db, frame::text_as<&VmError::StartStopDbError>, [&](db::Tx& tx) {
    // The last argument lists the statuses the claim accepts. remote_node is empty for a local
    // start, while target->node still names the pool's node when it is known.
    return vmdb::claim_unlocked_vm_wanted_state(tx, p.id, kRunning, remote_node, target->node, {1, 10});
  });
  // A failed call and an unclaimed row are told apart: the first is a database error, the second
  // an empty value whose reason not_claimed reads. Both return before the revert is registered, as
  // there is no claim to put back.
  if (!previous) co_return unexpected(std::move(previous.error()));
  if (!*previous) co_return unexpected(co_await not_claimed(ctx, p.id));
  // Registered before anything else is awaited: from here every way out puts the row back.
  domain::vm::revert_claim_on_failure(ctx, p.id, kRunning, **previous);
  // node is where the command goes, binding is what the claim recorded. For a local start on node
  // 3 they are 3 and none, for a remote one on node 7 both are 7.
  co_return co_await power::relay_claimed(ctx, request,
                                          {.previous = **previous,
                                           .node = command_node,
                                           .remote = remote,
                                           .binding = remote_node,
                                           .remote_start = std::nullopt});
}

const frame::RouteRow kVmsStartRoute = frame::route<&vms_start>("vms-start", kLogTarget);

}  // namespace ndd::methods::vm
