/*
 * Adds a network port to a stopped VM in the database, then has the storage agent apply it. A
 * read-only round of checks fills Checked, whose slot, vDC, guard flag and pool data feed the
 * steps after it. The port is then committed in a transaction of its own, before the VM is locked
 * and the agent contacted. Because that commit can no longer be rolled back, an undo step is
 * registered straight after it to remove the port if a later step fails. The handler finally
 * relays the command and leaves the answer to the agent's reply.
 */
#include "methods/vm/vms_add_nic.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/ip_address.hpp"
#include "db/entities/network/admission.hpp"
#include "db/entities/network/nic_removal.hpp"
#include "db/entities/network/ports.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/nic_access.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/nic_common.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;
namespace netdb = db::entities::network;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_add_nic";
// The client numbers a VM's NIC slots 1 to 5; vm.vale_port_assignment keeps them as slot + 4.
constexpr std::int32_t kFirstSlot = 1;
constexpr std::int32_t kLastSlot = 5;
constexpr std::int32_t kStoredSlotOffset = 4;
constexpr std::int32_t kIsolatedNetwork = 1;
constexpr std::int32_t kMaxRatelimit = 99999;

// Shared by the check phase and, by address, by lock_vm_for_reply, so database failures in both
// carry the same error.
DispatcherError db_error(std::string text) { return VmError::AddNicDbError(std::move(text)); }

// Three status ids count as stopped; with another status the request is refused before a port is
// written.
bool stopped(std::int32_t status) { return status == 1 || status == 6 || status == 10; }

// What the checks found, for the transaction and the command.
struct Checked {
  std::int32_t vdc = 0;
  std::int32_t slot = 0;
  // 1 is also what an omitted ip_guard becomes, so the port is guarded unless the request says
  // otherwise.
  std::int32_t ip_guard = 1;
  vmdb::VmPoolJoinRow pool;
  // Looked up by pool_guid once the VM is locked, to find the node that gets the command.
  nic::PoolNodes nodes;
};

// Works in the client's numbers by taking the stored slots out of a full set 1..5. With ports
// stored at 5 and 7, slots 1 and 3 go and {2, 4, 5} remain: no wish gives 2, a wish for 3 is
// refused as occupied.
Result<std::int32_t, DispatcherError> choose_slot(const std::vector<vmdb::VmV4PortRow>& ports,
                                                  std::optional<std::int32_t> wanted) {
  // Counts ports, not slots, so five ports refuse the request even when some have no slot
  // recorded.
  if (ports.size() > 4) return unexpected(DispatcherError(VmError::AddNicNoFreeSlots()));
  std::set<std::int32_t> free;
  for (std::int32_t s = kFirstSlot; s <= kLastSlot; ++s) free.insert(s);
  // A port without a slot takes none, and a stored number outside 5..9 erases nothing, as it is
  // not in the set.
  for (const auto& p : ports)
    if (p.slot) free.erase(*p.slot - kStoredSlotOffset);
  if (free.empty()) return unexpected(DispatcherError(VmError::AddNicNoFreeSlotsLeft()));
  // std::set is ordered, so its first element is the lowest free slot.
  if (!wanted) return *free.begin();
  // The range is tested before membership; otherwise slot 6, which is never in the set, would be
  // reported as occupied.
  if (*wanted > kLastSlot) return unexpected(DispatcherError(VmError::AddNicSlotOutOfRangeHigh(*wanted)));
  if (*wanted < kFirstSlot) return unexpected(DispatcherError(VmError::AddNicSlotOutOfRangeLow(*wanted)));
  if (!free.contains(*wanted)) return unexpected(DispatcherError(VmError::AddNicSlotOccupied(*wanted)));
  return *wanted;
}

// What a failure after the commit undoes first: the port the request added, with its addresses.
frame::UndoToken remove_nic_on_failure(frame::RouteContext& ctx, std::int32_t vm_id, std::int32_t port_id) {
  // Captures the ids by value and a cleanup port in place of ctx, so the step does not rely on the
  // handler's locals. It returns nothing, so a failed removal can only be logged; the ids in the
  // message tell which port was left behind.
  return ctx.on_failure([port = ctx.cleanup(), vm_id, port_id]() mutable -> boost::asio::awaitable<void> {
    auto db = port.db();
    auto removed = co_await netdb::remove_vm_nic(db.pool(), vm_id, port_id);
    if (!removed)
      NLOG_WARN(kLogTarget, "vms-add-nic: compensating remove_vm_nic failed vm_id={} port_id={}: {}", vm_id, port_id,
                removed.error().to_string());
  });
}

// The address is null when the new port was given none, so the agent still finds the member.
json port_object(const netdb::AddedNic& nic, std::int32_t network_id) {
  return {{"address", nic.address ? json(*nic.address) : json(nullptr)},
          {"mac", nic.port_mac},
          {"network_id", network_id},
          {"port_id", nic.port_id},
          {"slot", nic.slot}};
}

}  // namespace

// Both ids are tested before returning; the remaining fields are checked in the handler, where
// their own errors are raised.
std::optional<std::string> VmsAddNicParams::validate() const {
  return joined_failures(
      {vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
       network_id < 1 ? std::optional(params::range_failure("network_id", 1, network_id)) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vms_add_nic(frame::RouteContext& ctx, VmsAddNicParams p) {
  // Comes before the other checks, so during a migration the caller gets that refusal whatever
  // else is wrong with the request.
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "vms-add-nic: uid={}, vm_id={}, network_id={}", uid, p.vm_id, p.network_id);

  // Every check before anything is written.
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  // The body can fail in two ways: a DbError, which the function above turns into AddNicDbError,
  // or a DispatcherError already fit for the client.
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e.text()); },
      [&](db::Tx& tx) -> Result<Checked, TxFailure> {
        auto access = vmdb::fetch_vm_add_nic_access(tx, uid, p.vm_id, unrestricted);
        if (!access) return unexpected(std::move(access.error()));
        if (!*access) return unexpected(DispatcherError(VmError::AddNicVmNotFound(p.vm_id)));
        auto vdc = vmdb::fetch_vm_vdc(tx, p.vm_id);
        if (!vdc) return unexpected(std::move(vdc.error()));
        if (!*vdc) return unexpected(DispatcherError(VmError::AddNicVmNotFound(p.vm_id)));
        // The query has already applied the caller's uid; this tests the VM's vDC against the
        // grants as well, giving AccessDenied rather than not found.
        if (!power::grants_allow_vdc(grants, **vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        Checked out{.vdc = **vdc};

        auto row = vmdb::fetch_vm_get_v4(tx, uid, p.vm_id, unrestricted);
        if (!row) {
          // The database's text goes to the log only, because the error returned names just the
          // VM.
          NLOG_ERROR(kLogTarget, "vms-add-nic: fetch_vm_get_v4 error: {}", row.error().text());
          return unexpected(DispatcherError(VmError::AddNicVmItemError(p.vm_id)));
        }
        if (!*row) return unexpected(DispatcherError(VmError::AddNicVmItemError(p.vm_id)));
        if (!stopped((*row)->status_id)) return unexpected(DispatcherError(VmError::AddNicVmMustBeStopped(p.vm_id)));

        auto ports = vmdb::fetch_vm_v4_ports(tx, p.vm_id);
        if (!ports) {
          NLOG_ERROR(kLogTarget, "vms-add-nic: fetch ports error: {}", ports.error().text());
          return unexpected(DispatcherError(VmError::AddNicVmItemError(p.vm_id)));
        }
        auto slot = choose_slot(*ports, p.slot);
        if (!slot) return unexpected(std::move(slot.error()));
        out.slot = *slot;

        auto scope = netdb::fetch_vdc_network_scope(tx, out.vdc);
        if (!scope) return unexpected(DispatcherError(VmError::AddNicNetScopeError(scope.error().text())));
        // The network must be in the VM's own vDC scope. The row found also supplies the type
        // needed by the next check.
        const auto network = std::ranges::find(*scope, p.network_id, &netdb::NetScopeRow::network_id);
        if (network == scope->end())
          return unexpected(DispatcherError(VmError::AddNicNetworkNotInVdc(p.network_id, out.vdc)));
        // An absent ip_guard does not compare equal to 0, so only an explicit 0 is refused, and
        // only on a network that is not isolated.
        if (p.ip_guard == 0 && network->network_type_id != kIsolatedNetwork)
          return unexpected(DispatcherError(VmError::AddNicIpGuardNotIsolated()));
        out.ip_guard = p.ip_guard.value_or(1);
        if (p.ratelimit_mbits && (*p.ratelimit_mbits < 0 || *p.ratelimit_mbits > kMaxRatelimit))
          return unexpected(DispatcherError(VmError::AddNicBadRatelimit()));
        // An empty address counts as not given: it skips parsing here and is turned into nullopt
        // when the port input is built.
        if (p.address && !p.address->empty() && !core::parse_ip_address(*p.address))
          return unexpected(DispatcherError(VmError::AddNicBadAddress()));

        auto pool = vmdb::fetch_vm_pool_via_join(tx, p.vm_id);
        if (!pool) return unexpected(std::move(pool.error()));
        if (!*pool) return unexpected(DispatcherError(VmError::AddNicPoolNotFound(p.vm_id)));
        out.pool = std::move(**pool);
        // Read in the check phase so that a failing pool map refuses the request before a port
        // exists.
        auto nodes = db::entities::storage::fetch_pool_current_nodes(tx);
        if (!nodes) return unexpected(DispatcherError(VmError::AddNicPoolMapError()));
        out.nodes = std::move(*nodes);

        // An early refusal without a lock; the one that counts is add_vm_nic's, under the
        // network's pool lock.
        if (auto limit = netdb::check_addr_limit(tx, out.vdc, p.network_id); !limit)
          return unexpected(std::move(limit.error()));
        return out;
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));

  // The port in one transaction: a refusal of add_vm_nic rolls back everything it wrote.
  const netdb::NetworkPortInput input{.network_id = p.network_id,
                                      .address = p.address && !p.address->empty() ? p.address : std::nullopt,
                                      .mac = p.mac,
                                      .ip_guard = checked->ip_guard,
                                      .ratelimit_mbits = p.ratelimit_mbits,
                                      .address_v6 = p.address_v6,
                                      .skip_v4 = p.skip_v4,
                                      .skip_v6 = p.skip_v6,
                                      .slot = checked->slot};
  const std::uint16_t cluster_id = ctx.config().cluster_id;
  // Set as the body's last step, so a DbError from tx() can be placed: still false means the
  // transaction failed to begin, true means it failed to commit.
  bool body_done = false;
  auto added = co_await ctx.db.tx([&](db::Tx& tx) -> Result<netdb::AddedNic, TxFailure> {
    auto nic = netdb::add_vm_nic(tx, cluster_id, p.vm_id, checked->vdc, input);
    if (!nic) {
      // Errors of the Vm area pass through unchanged and keep their own code; others are wrapped
      // in AddNicCreateFailed with their text.
      if (nic.error().area_of(DispatcherError::Kind::Vm)) return unexpected(std::move(nic.error()));
      return unexpected(DispatcherError(VmError::AddNicCreateFailed(nic.error().to_string())));
    }
    body_done = true;
    return std::move(*nic);
  });
  if (!added) {
    // The failure is a variant: a DispatcherError is the body's own refusal, and what is left is a
    // DbError from the transaction itself.
    auto& failure = added.error().what;
    if (auto* refused = std::get_if<DispatcherError>(&failure)) co_return unexpected(std::move(*refused));
    const std::string text = std::get<db::DbError>(failure).text();
    co_return unexpected(VmError::AddNicCreateFailed(body_done ? fmt::format("txn commit: {}", text)
                                                               : fmt::format("txn begin: {}", text)));
  }
  // From the commit on, every way out removes the port again: registered before anything else
  // is awaited.
  auto undo = remove_nic_on_failure(ctx, p.vm_id, added->port_id);

  auto locked = co_await nic::lock_vm_for_reply(ctx, p.vm_id, &db_error);
  if (!locked) co_return unexpected(std::move(locked.error()));
  // *locked tells whether this request took the lock. If not, there is no later undo step to order
  // against and the first registration stands.
  if (*locked) {
    // Undo steps run latest first: the port goes before the lock the request took is released.
    undo.dismiss();
    // Registering again puts the port's removal after the lock's step, and so ahead of it in the
    // undo order. Without this, the VM would be unlocked while the port was still waiting to be
    // removed.
    undo = remove_nic_on_failure(ctx, p.vm_id, added->port_id);
  }

  auto item = co_await nic::storage_vm_item(ctx, p.vm_id, std::nullopt, VmError::AddNicVmItemStorError(p.vm_id));
  if (!item) co_return unexpected(std::move(item.error()));
  const auto node = checked->nodes.find(checked->pool.pool_guid);
  // The pool may be missing from the map even though the map was read; by now the port is
  // committed, so this exit relies on the undo step.
  if (node == checked->nodes.end()) co_return unexpected(VmError::AddNicPoolMapError());

  const std::string rpc_id = ctx.request.id.to_string();
  // The VM's item goes under "params" and the new port under "result", both in the one message;
  // `item` is moved from here.
  json command = {{"id", rpc_id},
                  {"method", "vms-add-nic"},
                  {"params", std::move(*item)},
                  {"result", {{"data", port_object(*added, p.network_id)}}}};
  // The port's id lets the reply take the port back when the agent refuses it.
  json vi_params = {{"id", p.vm_id},
                    {"ip_guard", checked->ip_guard},
                    {"port_id", added->port_id},
                    {"ratelimit_mbits", p.ratelimit_mbits ? json(*p.ratelimit_mbits) : json(nullptr)}};
  // Hands on lock_taken so the relay knows whether the lock belongs to this request. The slot in
  // the command comes from the row add_vm_nic returned, not from checked->slot.
  auto sent = co_await nic::relay_to_storage(ctx, {.node = node->second,
                                                   .vm_id = p.vm_id,
                                                   .lock_taken = *locked,
                                                   .command = std::move(command),
                                                   .vi_params = std::move(vi_params),
                                                   .pool_guid = checked->pool.pool_guid,
                                                   .pool_name = checked->pool.pool_name.value_or("")});
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vms-add-nic: rpc_id={} vm_id={} network_id={} slot={} → relayed to node_id={}", rpc_id,
            p.vm_id, p.network_id, checked->slot, node->second);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsAddNicRoute = frame::route<&vms_add_nic>("vms-add-nic", kLogTarget);

}  // namespace ndd::methods::vm
