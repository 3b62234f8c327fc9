/*
 * Moves a suspended VM back to running in two phases. The first only reads: vms_resume loads the
 * VM's summary and its pool's node, choose_target turns them into a ResumeTarget, and
 * check_quota_and_ram tests that target for room. The second locks the VM, swaps its wanted state
 * in one transaction, registers the undo and relays the command. The ResumeTarget links the
 * phases, giving the node to check, the binding to write and the node named in the command. The
 * second phase repeats the lock and status tests, because other requests can run between the
 * awaits.
 */
#include "methods/vm/vms_resume.hpp"

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/node/accounting.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/node/ram_check.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/summaries.hpp"
#include "db/pool.hpp"
#include "frame/method_tx.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/cluster.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "domain/vm/speculative_claim.hpp"
#include "methods/vm/suspend_common.hpp"
#include "nivaro_observability/log.hpp"
#include "placement/select_least_loaded_node.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;
namespace nodedb = db::entities::node;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_resume";
constexpr std::int32_t kRunning = vmdb::kStatusRunning;
constexpr std::int32_t kSuspended = suspend::kSuspendedStatus;
// The os_type value that, together with nvme and an unfinished setup, keeps a VM on its pool's
// node in choose_target.
constexpr std::int32_t kWindows = 7;
// Turns ram_gb into bytes for the placement call. The 64-bit type makes the product 64-bit too: 4
// GB gives 4294967296, which 32 bits cannot hold.
constexpr std::int64_t kGiB = 1073741824;

DispatcherError item_error(std::string text) { return VmError::ResumeVmItemError(std::move(text)); }
// For the transactions whose body can fail in two ways, with a database error or with a refusal
// that is already a DispatcherError. The lambda supplies the resume-specific error for a plain
// text.
DispatcherError failure(const TxFailure& f) {
  return suspend::tx_failure(f, [](std::string text) -> DispatcherError { return VmError::ResumeDbError(std::move(text)); });
}

// Where the VM resumes: away from its pool's node on `remote_node`, or on the node serving its
// pool (`local_node`, none when its pool has no current node).
struct ResumeTarget {
  // Decides which of the two nodes below counts; remote_node means nothing while this is false.
  bool remote = false;
  std::int32_t remote_node = 0;
  std::optional<std::int32_t> local_node;

  // The binding to write for the VM. A local resume has none, so remote(4) gives 4 while local(2)
  // gives an empty value and clears an older binding.
  std::optional<std::int32_t> bound() const { return remote ? std::optional(remote_node) : std::nullopt; }
  // The node whose RAM must hold the VM. Unlike bound(), it names the pool's node for a local
  // resume, so local(2) gives 2; it is empty only when the pool has no current node.
  std::optional<std::int32_t> checked_node() const { return remote ? std::optional(remote_node) : local_node; }
};

ResumeTarget local(std::optional<std::int32_t> node) { return {.remote = false, .remote_node = 0, .local_node = node}; }
ResumeTarget remote(std::int32_t node) { return {.remote = true, .remote_node = node, .local_node = std::nullopt}; }

// The placement rules, first match decides: a Windows guest before its first setup and a
// virtio-blk VM resume on the pool's node only; a named node must be 1..99 and counted among the
// cluster's nodes; unnamed, the VM goes back to the node it was bound to. Nothing written.
boost::asio::awaitable<Result<ResumeTarget, DispatcherError>> choose_target(frame::RouteContext& ctx,
                                                                           std::int32_t vm_id,
                                                                           std::optional<std::int32_t> node_id,
                                                                           std::optional<std::int32_t> pool_node,
                                                                           const vmdb::VmPowerSummaryRow& summary) {
  // False for every node when the pool has none, so the two local-only rules below then refuse any
  // named node but still let an unnamed request through.
  const auto matches = [&](std::int32_t node) { return pool_node && *pool_node == node; };
  // An unknown setup state counts as unfinished: the pool's node is the safe place.
  if (summary.os_type == kWindows && summary.nvme && !summary.create_completed.value_or(false)) {
    // Naming the pool's own node is accepted, since it asks for what the rule forces anyway;
    // another node is an error and is not silently replaced.
    if (node_id) {
      if (!matches(*node_id)) co_return unexpected(VmError::ResumeWindowsNotCompleted());
    } else {
      // The choice is not used; a cluster without a usable node refuses all the same.
      auto placed = co_await placement::select_least_loaded_node(ctx.db.pool(), ctx.config(),
                                                                 ctx.request.id.to_string(), pool_node,
                                                                 summary.vcpu_cores, summary.ram_gb * kGiB);
      if (!placed) co_return unexpected(std::move(placed.error()));
    }
    NLOG_INFO(kLogTarget, "vms-resume: Windows VM with create_completed=0, forcing local resume for vm_id={}", vm_id);
    co_return local(pool_node);
  }
  // Windows guests without nvme come here too, as the rule above requires it. With the pool on
  // node 2, a request for node 3 is refused, while node 2 or no node resumes locally.
  if (!summary.nvme) {
    if (node_id && !matches(*node_id)) co_return unexpected(VmError::ResumeVirtioBlkLocalOnly());
    NLOG_INFO(kLogTarget, "vms-resume: nvme=false (virtio-blk), local resume vm_id={}", vm_id);
    co_return local(pool_node);
  }
  if (node_id) {
    // Tested before the database is asked, so a number out of range costs no query.
    if (*node_id < 1 || *node_id > 99) co_return unexpected(VmError::ResumeBadNodeId());
    auto count = co_await frame::method_tx(
        ctx.db, frame::text_as<&VmError::ResumeDbError>, [&](db::Tx& tx) { return nodedb::count_nodes(tx); },
        frame::TxMode::Connection);
    if (!count) co_return unexpected(std::move(count.error()));
    // Compares with the number of nodes and does not look the id up: with 3 nodes counted, 3
    // passes and 4 is refused.
    if (*count < *node_id) co_return unexpected(VmError::ResumeNodeIdExceedsCluster());
    // Naming the pool's node must give a local target, otherwise the VM would be bound to the node
    // that already serves its pool.
    if (matches(*node_id)) {
      NLOG_INFO(kLogTarget, "vms-resume: node_id={} matches pool local node, switching to local resume for vm_id={}",
                *node_id, vm_id);
      co_return local(*node_id);
    }
    co_return remote(*node_id);
  }
  // From here no node was named. A VM without an earlier binding last belonged on its pool's node
  // and goes back there, even if that node is currently unknown.
  if (!summary.rhost) co_return local(pool_node);
  if (matches(*summary.rhost)) {
    NLOG_INFO(kLogTarget, "vms-resume: prev rhost={} matches pool node, local resume for vm_id={}", *summary.rhost,
              vm_id);
    co_return local(pool_node);
  }
  NLOG_INFO(kLogTarget, "vms-resume: restoring to prev rhost={} for vm_id={}", *summary.rhost, vm_id);
  co_return remote(*summary.rhost);
}

// The vDC quota and the RAM of the node it resumes on. A VM the accounting already counts (running
// in its vDC, its memory on that node) asks for nothing more.
boost::asio::awaitable<Result<void, DispatcherError>> check_quota_and_ram(frame::RouteContext& ctx,
                                                                        std::int32_t vm_id,
                                                                        const vmdb::VmPowerSummaryRow& summary,
                                                                        std::optional<std::int32_t> node) {
  auto accounting = co_await frame::method_tx(
      ctx.db,
      [](const db::DbError& e) -> DispatcherError {
        // The database text goes to the log only; the caller gets a general internal error. The
        // two queries below do the same.
        NLOG_ERROR(kLogTarget, "vms-resume: accounting state fetch error: {}", e.text());
        return VmError::ResumeQuotaInternalError();
      },
      [&](db::Tx& tx) { return nodedb::fetch_vm_accounting_state(tx, vm_id); }, frame::TxMode::Connection);
  if (!accounting) co_return unexpected(std::move(accounting.error()));
  const nodedb::VmAccountingState state = accounting->value_or(nodedb::VmAccountingState{});

  auto quota = co_await frame::method_tx(
      ctx.db,
      [](const db::DbError& e) -> DispatcherError {
        NLOG_ERROR(kLogTarget, "vms-resume: quota fetch error: {}", e.text());
        return VmError::ResumeQuotaInternalError();
      },
      [&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_quota_usage(tx, summary.vdc); },
      frame::TxMode::Connection);
  if (!quota) co_return unexpected(std::move(quota.error()));
  // A missing quota row is a refusal and does not mean unlimited. Only a limit left empty inside
  // an existing row switches off its own test further down.
  if (!*quota) {
    NLOG_ERROR(kLogTarget, "vms-resume: no quota row for vdc_id={}", summary.vdc);
    co_return unexpected(VmError::ResumeQuotaInternalError());
  }
  const auto& q = **quota;
  // Usage as it would be after the resume. With 6 cores running, a 4-core VM and a limit of 8, the
  // sum is 10 and the resume is refused; if the VM is already counted, the sum stays 6 and passes.
  // Reaching the limit exactly is allowed.
  const std::int64_t cpus = std::int64_t{q.cpu_running} + (state.quota_counted ? 0 : summary.vcpu_cores);
  const std::int64_t ram = std::int64_t{q.ram_usage} + (state.quota_counted ? 0 : summary.ram_gb);
  if (q.quota_cpu_cores && cpus > *q.quota_cpu_cores) co_return unexpected(VmError::ResumeCpuQuotaDepleted());
  if (q.quota_ram_gb && ram > *q.quota_ram_gb) co_return unexpected(VmError::ResumeRamQuotaDepleted());
  // Nothing is added here, because a resume creates no disks; it fails only when the vDC is
  // already over its space limit.
  if (q.quota_space_gb && q.vdisks_gb > *q.quota_space_gb) co_return unexpected(VmError::ResumeStorageQuotaDepleted());

  // All three must hold, or the VM's memory still has to fit. A VM counted on node 2 but resuming
  // on node 4 is new load for node 4. The leading test keeps an absent node from passing as a
  // match.
  const bool counted_there = node && state.node_id == node && state.overcommit_counted;
  auto verdict = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vms-resume: overcommit check error: {}", e.text());
        return VmError::ResumeQuotaInternalError();
      },
      [&](db::Tx& tx) { return nodedb::check_ram_overcommit(tx, vm_id, node, counted_there); },
      frame::TxMode::Connection);
  if (!verdict) co_return unexpected(std::move(verdict.error()));
  if (!verdict->passed()) {
    // The remaining RAM is reported only for a Depleted verdict; other failures go out with the
    // verdict's text and no number.
    const std::optional<std::int64_t> left =
        verdict->kind == nodedb::RamCheckVerdict::Kind::Depleted ? std::optional(verdict->ram_left) : std::nullopt;
    co_return unexpected(VmError::ResumeOvercommit(left, std::string(verdict->text())));
  }
  co_return Result<void, DispatcherError>{};
}

}  // namespace

std::optional<std::string> VmsResumeParams::validate() const {
  // Only vm_id is checked here. The range of node_id is left to choose_target, where the
  // local-only rules come first and answer with their own errors.
  if (vm_id < 1) return params::range_failure("vm_id", 1, vm_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vms_resume(frame::RouteContext& ctx, VmsResumeParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-resume: uid={}, vm_id={}", ctx.caller.uid, p.vm_id);
  if (!suspend::feature_enabled(ctx)) co_return unexpected(error::ClusterError::ResumeDisabled());

  // The checks: visible, its vDC granted, where it resumes, not locked, suspended, room for it.
  // Nothing written.
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  auto summary = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<vmdb::VmPowerSummaryRow, TxFailure> {
        auto row = vmdb::fetch_vm_power_summary(tx, uid, p.vm_id, unrestricted);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(VmError::ResumeVmNotFound(p.vm_id)));
        // Can only follow the fetch, because the vDC to test comes from the row itself.
        if (!power::grants_allow_vdc(grants, (*row)->vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        return std::move(**row);
      },
      frame::TxMode::Connection);
  if (!summary) co_return unexpected(std::move(summary.error()));
  auto pool_node = co_await frame::method_tx(
      ctx.db, frame::text_as<&VmError::ResumeDbError>,
      [&](db::Tx& tx) { return vmdb::fetch_pool_node_of_vm(tx, p.vm_id); }, frame::TxMode::Connection);
  // Two levels: a failed query ends the request here, while a pool without a current node is a
  // valid empty value passed on to choose_target.
  if (!pool_node) co_return unexpected(std::move(pool_node.error()));
  auto target = co_await choose_target(ctx, p.vm_id, p.node_id, *pool_node, *summary);
  if (!target) co_return unexpected(std::move(target.error()));

  // An early answer for a locked or running VM, before the quota and RAM queries. It holds
  // nothing, so its result can be out of date by the time the lock is taken.
  auto ready = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<void, TxFailure> {
        auto locked = vmdb::fetch_vm_locked(tx, p.vm_id);
        if (!locked) return unexpected(std::move(locked.error()));
        if (*locked) return unexpected(DispatcherError(VmError::ResumeVmLocked(p.vm_id)));
        auto status = vmdb::fetch_vm_admin_status(tx, p.vm_id);
        if (!status) return unexpected(std::move(status.error()));
        if (!*status) return unexpected(DispatcherError(VmError::ResumeVmNotFound(p.vm_id)));
        if (**status != kSuspended) return unexpected(DispatcherError(VmError::ResumeVmNotSuspended(**status)));
        return {};
      },
      frame::TxMode::Connection);
  if (!ready) co_return unexpected(std::move(ready.error()));
  if (auto fits = co_await check_quota_and_ram(ctx, p.vm_id, *summary, target->checked_node()); !fits)
    co_return unexpected(std::move(fits.error()));

  // The lock first, then the status and binding under it, in one transaction: a request that
  // finds the VM locked (or no longer suspended) has written nothing, and the state saved is the
  // one replaced.
  const std::optional<std::int32_t> bound = target->bound();
  // Records the node the VM will run on in both cases, while the binding is set only for a remote
  // one. Local on node 2 writes no binding and last node 2; remote on node 4 writes 4 for both; a
  // pool without a node leaves both empty.
  const std::optional<std::int32_t> last_node = target->local_node ? target->local_node : bound;
  auto previous = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<vmdb::VmWantedState, TxFailure> {
        auto taken = vmdb::try_lock_vm(tx, p.vm_id);
        if (!taken) return unexpected(std::move(taken.error()));
        if (!*taken) return unexpected(DispatcherError(VmError::ResumeVmLocked(p.vm_id)));
        auto state = vmdb::fetch_vm_wanted_state(tx, p.vm_id);
        if (!state) return unexpected(std::move(state.error()));
        if (!*state) return unexpected(DispatcherError(VmError::ResumeVmNotFound(p.vm_id)));
        // Repeated under the lock, since another request may have changed the status while the
        // quota and RAM queries were awaited.
        if ((*state)->status != kSuspended)
          return unexpected(DispatcherError(VmError::ResumeVmNotSuspended((*state)->status)));
        auto written = vmdb::swap_vm_wanted_state(tx, p.vm_id, kRunning, bound, last_node);
        if (!written) return unexpected(std::move(written.error()));
        // The state read before the swap. The undo and the pending context below both need these
        // old values, which the swap has just overwritten in the database.
        return **state;
      });
  if (!previous) co_return unexpected(std::move(previous.error()));
  // Registered before anything else is awaited: from here every way out releases the lock and
  // puts the status and the binding back.
  suspend::undo_lock_and_claim(ctx, p.vm_id, kRunning, *previous, kSuspended);

  // For a remote resume on node 4, both node fields and the node_id parameter carry 4; for a local
  // one the fields are empty and node_id is sent as an explicit null.
  co_return co_await suspend::relay_vm_command(
      ctx,
      {.vm_id = p.vm_id,
       .item_error = &item_error,
       .remote_node = bound,
       .node = bound,
       .vi_params = json{{"node_id", bound ? json(*bound) : json(nullptr)}, {"vm_id", p.vm_id}},
       .context = suspend::prev_status_context(previous->status, previous->rhost, previous->last_node, true)});
}

const frame::RouteRow kVmsResumeRoute = frame::route<&vms_resume>("vms-resume", kLogTarget);

}  // namespace ndd::methods::vm
