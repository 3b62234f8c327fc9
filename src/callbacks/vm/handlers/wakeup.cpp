/*
 * Starts VMs that are wanted running but stopped, one after another in a single pass.
 * wakeup_wanted_vms selects the ids, drops those with a start in flight or reported alive, and
 * hands the rest to wake_one. That reads the VM's facts, chooses a node through the RAM gate,
 * claims the binding, reads the VM again, then builds and sends the command; a failure after the
 * claim restores the binding. The reservations map is shared by the whole pass, so the ranking for
 * a later VM receives what earlier ones were given.
 */
#include "callbacks/vm/handlers/wakeup.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "amqp/reply_queues.hpp"
#include "callbacks/vm/handlers/inventory.hpp"
#include "core/security/security_event.hpp"
#include "core/uuid.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/node/ram_check.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/inventory.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/agent_port.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/vm_item.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_target.hpp"
#include "security_log/security_log.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "stores/request_stores.hpp"
#include "security_log/emit.hpp"

namespace ndd::callbacks::vm {

namespace {

using nlohmann::json;
using error::DispatcherError;
namespace vm_db = db::entities::vm;
namespace node_db = db::entities::node;

constexpr std::string_view kLogTarget = kInventoryLogTarget;
// The claim gets this both as the status to write and as the one it requires, and restore_binding
// passes it as its guard.
constexpr std::int32_t kRunning = 3;

// Whole seconds, because async_progress_grace_secs is subtracted from it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps a gate that rejected the candidates apart from one that could not be read: both end
// without a node, but they are logged differently. The node field has a meaning only with Chosen.
struct GateOutcome {
  enum class Kind { Chosen, NonePassed, Failed } kind = Kind::NonePassed;
  std::int32_t node = 0;
};

// What the pass reads of one VM before choosing its node.
struct VmFacts {
  vm_db::VmGetV4InternalRow view;
  // When this is empty, a VM that is not NVMe-backed has no candidate node and is not started.
  std::optional<std::int32_t> pool_node;
  node_db::VmAccountingState accounting;
};

// Failures of the view and accounting reads are logged inside the lambda, which then returns an
// empty optional as a success. The error branch after it therefore sees only what with_connection
// itself reports. Either way the caller gets nullopt and skips the VM, with nothing written yet.
boost::asio::awaitable<std::optional<VmFacts>> read_facts(db::PgPool pg, std::int32_t vm_id) {
  auto read = co_await pg.with_connection([&](db::Tx& tx) -> Result<std::optional<VmFacts>, db::DbError> {
    auto view = vm_db::fetch_vm_get_v4_internal(tx, 0, vm_id, true);
    if (!view) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: fetch_vm_get_v4_internal failed vm_id={}: {}", vm_id,
                 view.error().text());
      return std::optional<VmFacts>{};
    }
    if (!*view) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: VM id={} not found", vm_id);
      return std::optional<VmFacts>{};
    }
    VmFacts facts{.view = std::move(**view)};
    if (auto node = vm_db::fetch_pool_node_of_vm(tx, vm_id); node) {
      facts.pool_node = *node;
    } else {
      NLOG_WARN(kLogTarget, "wakeup: fetch_pool_node_of_vm failed vm_id={}: {}, using vm.current_node", vm_id,
                node.error().text());
      facts.pool_node = facts.view.current_node;
    }
    auto accounting = node_db::fetch_vm_accounting_state(tx, vm_id);
    if (!accounting) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: fetch_vm_accounting_state failed vm_id={}: {}", vm_id,
                 accounting.error().text());
      return std::optional<VmFacts>{};
    }
    // A missing row is not a failure: the accounting keeps its default values and the VM goes on
    // to the node choice. Only a failed read drops it.
    if (!*accounting)
      NLOG_WARN(kLogTarget, "wakeup: no accounting state for vm_id={}, treating as not consuming", vm_id);
    else
      facts.accounting = **accounting;
    return std::optional<VmFacts>(std::move(facts));
  });
  if (!read) {
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: fetch_vm_get_v4_internal failed vm_id={}: {}", vm_id, read.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

// What the start command carries, read again once the binding is claimed.
struct StartView {
  vm_db::VmGetV4InternalRow view;
  std::vector<vm_db::VmV4InternalPortRow> ports;
  std::vector<vm_db::VmV4InternalDiskRow> disks;
  std::optional<std::string> hostname;  // of the remote node
};

// Runs after the claim, so an empty result obliges the caller to restore the binding. The view,
// ports and disks are required; the hostname is not.
boost::asio::awaitable<std::optional<StartView>> read_start_view(db::PgPool pg, std::int32_t vm_id,
                                                                 std::optional<std::int32_t> rhost) {
  auto read = co_await pg.with_connection([&](db::Tx& tx) -> Result<std::optional<StartView>, db::DbError> {
    auto view = vm_db::fetch_vm_get_v4_internal(tx, 0, vm_id, true);
    if (!view) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: re-fetch failed vm_id={}: {}", vm_id, view.error().text());
      return std::optional<StartView>{};
    }
    if (!*view) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: VM id={} not found after status update", vm_id);
      return std::optional<StartView>{};
    }
    auto ports = vm_db::fetch_vm_network_ports_internal(tx, vm_id);
    if (!ports) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: fetch ports failed vm_id={}: {}", vm_id, ports.error().text());
      return std::optional<StartView>{};
    }
    auto disks = vm_db::fetch_vm_disks_internal(tx, vm_id);
    if (!disks) {
      NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: fetch disks failed vm_id={}: {}", vm_id, disks.error().text());
      return std::optional<StartView>{};
    }
    StartView out{.view = std::move(**view), .ports = std::move(*ports), .disks = std::move(*disks)};
    // A local start has no rhost, so no node is looked up and hostname stays empty.
    if (rhost) {
      // Without the node's name the console keeps its host.
      if (auto node = node_db::find_node_by_id(tx, *rhost); node && *node) out.hostname = (*node)->hostname;
    }
    return std::optional<StartView>(std::move(out));
  });
  if (!read) {
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: re-fetch failed vm_id={}: {}", vm_id, read.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

// Puts the binding the claim replaced back, while the VM is still wanted running.
boost::asio::awaitable<void> restore_binding(db::PgPool pg, std::int32_t vm_id, const vm_db::VmWantedState& prev) {
  auto restored = co_await pg.with_connection([&](db::Tx& tx) {
    return vm_db::restore_vm_node_binding(tx, vm_id, prev.status, prev.rhost, prev.last_node, kRunning);
  });
  // A failed restore is logged and not retried; the caller is already giving up on this VM and the
  // pass moves on.
  if (!restored)
    NLOG_WARN(kLogTarget, "wakeup_wanted_vms: node binding not restored vm_id={}: {}", vm_id, restored.error().text());
}

// Starts one VM; every failure is logged and leaves the VM as it was.
boost::asio::awaitable<void> wake_one(const ReplyAreaContext& ctx, const FollowUpSender& send, std::int32_t vm_id,
                                      PlacementReservations& reservations, const NodeRanking& rank) {
  NLOG_INFO(kLogTarget, "Starting wanted v4 VM id=={}", vm_id);
  auto facts = co_await read_facts(ctx.postgres, vm_id);
  if (!facts) co_return;
  // The ids were selected before the pass began, and starting the earlier VMs takes time, so the
  // state may have changed since. Checking here skips such a VM before a node is reserved for it.
  if (facts->accounting.quota_counted) {
    NLOG_DEBUG(kLogTarget, "wakeup_wanted_vms: VM id={} no longer at rest, skipped", vm_id);
    co_return;
  }
  // One id ties the start together: the ranking, the agent's request, both store records and the
  // security event carry it.
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  WakeupVm vm{.vm_id = vm_id,
              .rpc_id = rpc_id,
              .nvme = facts->view.nvme,
              .cpu_count = facts->view.cpu_count,
              .memory_count = facts->view.memory_count,
              .pool_node = facts->pool_node,
              .accounting = facts->accounting};
  // The node the VM counts on once its own binding is cleared: its pool's.
  vm.accounting.node_id = facts->pool_node;
  auto start = co_await choose_wakeup_node(ctx, vm, reservations, rank);
  // The reason is already logged, and nothing has been written, so there is nothing to undo.
  if (!start) co_return;

  auto pg = ctx.postgres;
  // Names the node in both cases. If the pool's node 4 is chosen, rhost is empty and last_node is
  // 4; if another node 7 is chosen, last_node_record is empty and both rhost and last_node are 7.
  const std::optional<std::int32_t> last_node = start->last_node_record ? start->last_node_record : start->rhost;
  // The claim has three ends: a database error, an empty value when the wanted status is no longer
  // running, or the state it replaced. In the first two the VM is left alone, so a stop requested
  // meanwhile is not overridden.
  auto claimed = co_await pg.with_connection([&](db::Tx& tx) {
    return vm_db::claim_vm_wanted_state(tx, vm_id, kRunning, start->rhost, last_node, {kRunning});
  });
  if (!claimed) {
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: update_vm_wanted_status failed vm_id={}: {}", vm_id,
               claimed.error().text());
    co_return;
  }
  if (!*claimed) {
    NLOG_DEBUG(kLogTarget, "wakeup_wanted_vms: VM id={} wanted status changed, skipped", vm_id);
    co_return;
  }
  // From here on, an exit before the command is sent must restore prev, or the VM would keep a
  // binding made for a start that never went out.
  const vm_db::VmWantedState prev = **claimed;

  auto view = co_await read_start_view(pg, vm_id, start->rhost);
  if (!view) {
    co_await restore_binding(pg, vm_id, prev);
    co_return;
  }
  json item = publish::build_vm_agent_item(view->view, view->ports, view->disks);
  // A start away from the pool's node needs that node in two places: bound into the item here and
  // as node_id in the parameters. A local start skips both.
  if (start->rhost) publish::bind_vm_agent_item_to_node(item, view->hostname);
  json params = {{"id", vm_id}, {"item", std::move(item)}};
  if (start->rhost) params["node_id"] = *start->rhost;
  const json body = publish::agent_request_body(rpc_id, "vms-start", std::move(params));

  // With no rhost, the pool's name is what remains to find the target node by.
  auto node = co_await ctx.agents.vm_target_node(start->rhost, facts->view.pool_name.value_or(""));
  // The body is serialized only when a node was found. Otherwise text takes over the node's error,
  // and one branch below handles both failures.
  auto text = node ? publish::serialize_body(body) : Result<std::string, DispatcherError>(unexpected(node.error()));
  if (!node || !text) {
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: publish failed vm_id={}: {}", vm_id,
               (node ? text.error() : node.error()).to_string());
    co_await restore_binding(pg, vm_id, prev);
    co_return;
  }
  // The method is among those the in-flight check asks this store for, so a later pass can find
  // this start. One command is sent, hence a count of 1 here and in the job. For a local start the
  // record holds node_id as an explicit null, while the agent's parameters leave it out.
  stores::ViRecord record{.rpc_id = rpc_id,
                          .method = "vms-start",
                          .vm_id = vm_id,
                          .params = json{{"node_id", start->rhost ? json(*start->rhost) : json(nullptr)}, {"vm_id", vm_id}},
                          .jobs_required = 1,
                          .pool_guid = view->view.pool,
                          .pool_name = facts->view.pool_name};
  stores::JobRecord job{.rpc_id = rpc_id, .method = "vms-start", .required = 1, .internal = "wakeup"};
  // Routed to the queue of the node resolved above, with the reply directed to the VM pool's reply
  // queue.
  frame::AgentCommand command{
      .pool = frame::AgentPool::Vm,
      .message = {.exchange = "VM_xchange",
                  .routing_key = publish::vi_node_queue(static_cast<std::uint32_t>(*node)),
                  .properties = publish::agent_properties(amqp::reply_queue(ctx.config, amqp::ReplyPool::Vm), rpc_id,
                                                            std::nullopt),
                  .body = std::move(*text)},
      .texts = publish::kViNodeTexts};
  // The frame logs which step failed: the VM agent record's store, the job's, or the publish.
  auto sent = co_await send(
      FollowUp{.vi = std::move(record),
               .job = std::move(job),
               .command = std::make_shared<const frame::AgentCommand>(std::move(command)),
               .lines = {.target = kLogTarget,
                         .vi_not_stored = fmt::format("wakeup_wanted_vms: ViStore::upsert failed vm_id={}: {{}}", vm_id),
                         .job_not_stored = fmt::format("wakeup_wanted_vms: JobStore::upsert failed vm_id={}: {{}}", vm_id),
                         .not_sent = fmt::format("wakeup_wanted_vms: publish failed vm_id={}: {{}}", vm_id)}});
  // The cause is already logged, so only the binding is put back. The chosen node's reservation
  // stays for the rest of the pass.
  if (!sent) {
    co_await restore_binding(pg, vm_id, prev);
    co_return;
  }
  // Success here means that the command was sent; the agent's own reply comes later and is not
  // awaited.
  security_log::emit_or_report(ctx.security_log.get(),
                               core::security::SecurityEvent{.event_type = core::security::SecurityEventType::VmStarted,
                                                             .result = "success",
                                                             .object_type = "vm",
                                                             .object_id = std::to_string(vm_id),
                                                             .details = json{{"reason", "wakeup_wanted"}},
                                                             .request_id = core::Uuid::parse(rpc_id)},
                               kLogTarget);
}

}  // namespace

// The first use of a node creates its entry as (0, 0), so no separate insert is needed. Reserving
// 4 and then 2 vCPUs on one node leaves 6, with the memory summed alongside.
void add_reservation(PlacementReservations& reservations, std::int32_t node, std::int32_t cpu_count,
                     std::int64_t memory_count) {
  auto& r = reservations[node];
  r.first += cpu_count;
  r.second += memory_count;
}

// The returned function keeps a reference to ctx, which must outlive it. The lambda is itself a
// coroutine that reads its capture while running, so the NodeRanking object must also stay alive
// until a call has been awaited; the pass holds it in its own frame for that long.
NodeRanking placement_ranking(const ReplyAreaContext& ctx) {
  return [&ctx](const WakeupVm& vm,
                     const PlacementReservations& reservations)
             -> boost::asio::awaitable<Result<std::vector<std::int32_t>, DispatcherError>> {
    auto pg = ctx.postgres;
    co_return co_await placement::rank_nodes_for_placement(pg, ctx.config, vm.rpc_id, vm.pool_node, vm.cpu_count,
                                                           vm.memory_count, reservations);
  };
}

// Works in two stages: collect candidates in order of preference, then take the first that passes
// the RAM gate. The order therefore decides between nodes that would both pass.
boost::asio::awaitable<std::optional<WakeupStart>> choose_wakeup_node(const ReplyAreaContext& ctx,
                                                                      const WakeupVm& vm,
                                                                      PlacementReservations& reservations,
                                                                      const NodeRanking& rank) {
  std::vector<std::int32_t> candidates;
  // An unknown pool node gives an empty list, which the check after the branches turns into a
  // skip.
  auto local = [&] { return vm.pool_node ? std::vector<std::int32_t>{*vm.pool_node} : std::vector<std::int32_t>{}; };
  // Only an NVMe-backed VM may go to another node, so the ranking is not called for the others.
  if (!vm.nvme) {
    candidates = local();
  } else if (auto ranked = co_await rank(vm, reservations); ranked) {
    candidates = std::move(*ranked);
  } else {
    NLOG_WARN(kLogTarget, "wakeup: rank_nodes_for_placement failed vm_id={}: {}, falling back to local", vm.vm_id,
              ranked.error().to_string());
    candidates = local();
  }
  if (candidates.empty()) {
    // Never started without the gate: the VM stays wanted until a node is known.
    NLOG_WARN(kLogTarget, "wakeup: target node unknown for vm_id={}, overcommit gate skipped", vm.vm_id);
    co_return std::nullopt;
  }

  auto pg = ctx.postgres;
  auto gate = co_await pg.with_connection([&](db::Tx& tx) -> Result<GateOutcome, db::DbError> {
    for (const std::int32_t node : candidates) {
      // Tells the check that the VM is already counted on this node. With overcommit_counted set
      // and pool node 4, candidate 4 is checked as a restart and candidate 7 is not.
      const bool is_restart = vm.accounting.overcommit_counted && vm.accounting.node_id == node;
      auto verdict = node_db::check_ram_overcommit(tx, vm.vm_id, node, is_restart);
      // A check that cannot be read ends the search instead of moving on to the next candidate. It
      // is returned as a value, since it has been logged here.
      if (!verdict) {
        NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: overcommit check failed vm_id={}: {}", vm.vm_id,
                   verdict.error().text());
        return GateOutcome{.kind = GateOutcome::Kind::Failed};
      }
      if (verdict->passed()) return GateOutcome{.kind = GateOutcome::Kind::Chosen, .node = node};
      // The remaining RAM is read only for a Depleted verdict; for other rejections the log shows
      // an empty figure.
      const std::string avail =
          verdict->kind == node_db::RamCheckVerdict::Kind::Depleted ? std::to_string(verdict->ram_left) : "";
      NLOG_DEBUG(kLogTarget, "wakeup: node_id={} rejected for vm_id={}: {} (avail={})", node, vm.vm_id, verdict->text(),
                 avail);
    }
    // The default kind is NonePassed: the loop ran out of candidates.
    return GateOutcome{};
  });
  if (!gate) {
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: overcommit check failed vm_id={}: {}", vm.vm_id, gate.error().text());
    co_return std::nullopt;
  }
  // Already logged inside the lambda, so it ends silently.
  if (gate->kind == GateOutcome::Kind::Failed) co_return std::nullopt;
  if (gate->kind == GateOutcome::Kind::NonePassed) {
    NLOG_WARN(kLogTarget, "wakeup: no node passed overcommit gate for vm_id={} (candidates: {}), VM stays wanted",
              vm.vm_id, fmt::join(candidates, ","));
    co_return std::nullopt;
  }
  const std::int32_t chosen = gate->node;
  // Reserved before the claim, so the amount counts for later rankings even if wake_one gives up
  // afterwards. The ranking receives these figures; the gate does not.
  add_reservation(reservations, chosen, vm.cpu_count, vm.memory_count);
  // An empty pool_node compares unequal to any id, so the start is then a remote one. With
  // candidates 7 and 4 and pool node 4: if 7 passes, rhost is 7; if only 4 passes, rhost stays
  // empty and last_node_record is 4.
  if (vm.pool_node == chosen) {
    NLOG_INFO(kLogTarget, "wakeup: node_id={} matches pool node, local start vm_id={}", chosen, vm.vm_id);
    co_return WakeupStart{.rhost = std::nullopt, .last_node_record = chosen};
  }
  NLOG_INFO(kLogTarget, "wakeup: auto placement selected node_id={} for vm_id={}", chosen, vm.vm_id);
  co_return WakeupStart{.rhost = chosen, .last_node_record = std::nullopt};
}

// The alive ids and the ranking are taken by value, so the coroutine frame owns them across
// suspensions. ctx and send are references and must outlive the pass.
boost::asio::awaitable<Result<void, DispatcherError>> wakeup_wanted_vms(const ReplyAreaContext& ctx,
                                                                      const FollowUpSender& send,
                                                                      std::vector<std::int32_t> alive_vm_ids,
                                                                      NodeRanking rank) {
  const stores::RequestStores& stores = ctx.stores;
  // A non-zero option ends the pass before any query, and that counts as success.
  if (ctx.cluster_options.autonomous_vm_wakeup != 0) co_return Result<void, DispatcherError>{};
  auto pg = ctx.postgres;
  auto wanted = co_await pg.with_connection([](db::Tx& tx) { return vm_db::fetch_wanted_stopped_vms(tx); });
  if (!wanted) {
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: DB error: {}", wanted.error().text());
    co_return unexpected(DispatcherError::DatabaseError(wanted.error().text()));
  }
  NLOG_INFO(kLogTarget, "{} VMs should be started (wanted)", wanted->size());
  if (wanted->empty()) co_return Result<void, DispatcherError>{};

  std::unordered_set<std::int32_t> in_flight;
  // The list includes migration, so a VM being moved is held back like one being started. The time
  // passed is now less the grace period: at 10000 with a grace of 600 it is 9400.
  auto found = co_await stores.vi().vm_ids_in_flight(*wanted, {"vms-start", "vms-restart", "vms-resume", "vm-migration"},
                                                     unix_now() - ctx.config.async_progress_grace_secs);
  // If the check fails, in_flight stays empty and the pass goes on. The alive list, the accounting
  // check and the claim still apply to the VMs.
  if (found)
    in_flight = std::move(*found);
  else
    NLOG_ERROR(kLogTarget, "wakeup_wanted_vms: in-flight check failed: {}", found.error().to_string());
  const std::unordered_set<std::int32_t> alive(alive_vm_ids.begin(), alive_vm_ids.end());
  std::vector<std::int32_t> to_start;
  // This loop only logs; the next one tests in_flight again and does the filtering.
  for (const auto id : *wanted) {
    if (in_flight.contains(id))
      NLOG_DEBUG(kLogTarget, "wakeup_wanted_vms: VM id={} has a start command in flight, skipped", id);
  }
  if (!in_flight.empty()) NLOG_INFO(kLogTarget, "{} VMs skipped by wakeup: start command still in flight", in_flight.size());
  for (const auto id : *wanted) {
    if (in_flight.contains(id)) continue;
    // The database has this VM as stopped, but the inventory saw it running, so a start would be
    // sent to a VM that is already up.
    if (alive.contains(id)) {
      NLOG_WARN(kLogTarget, "{}: vm_id={} is reported alive by the inventory just finished, wakeup skipped",
                "VM_LIVENESS", id);
      continue;
    }
    to_start.push_back(id);
  }

  // An empty NodeRanking tests false, and calling it would throw, so the default must be in place
  // before the loop.
  if (!rank) rank = placement_ranking(ctx);
  PlacementReservations reservations;
  // Awaited one at a time: the map has no lock, and a ranking must see what earlier VMs were
  // given. If node 7 was chosen for a VM with 4 vCPUs, the next ranking receives 4 and that VM's
  // memory for node 7. wake_one returns no result, so a VM that cannot be started does not stop
  // the loop.
  for (const auto id : to_start) co_await wake_one(ctx, send, id, reservations, rank);
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::callbacks::vm
