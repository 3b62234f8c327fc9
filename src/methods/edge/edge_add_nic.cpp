/*
 * Adds a network port to the stopped VM behind an edge router and relays the change towards the
 * node the VM is on. A first transaction makes the checks, a second writes the port, then the VM
 * is locked and the vms-add-nic command relayed. Since the port is committed before the lock and
 * the relay, an undo step covers the rest of the request and removes the port on failure. Callers
 * name an interface position from 1 to 4; the VM's ports and the relayed data use the shifted slot
 * number.
 */
#include "methods/edge/edge_add_nic.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/ip_address.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/edge/vm_node.hpp"
#include "db/entities/network/admission.hpp"
#include "db/entities/network/nic_removal.hpp"
#include "db/entities/network/ports.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_storage_relay.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using frame::TxFailure;
using nlohmann::json;
namespace edb = db::entities::edge;
namespace netdb = db::entities::network;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_add_nic";
// The edge's interface positions 1 to 4 are its VM's slots 5 to 8.
constexpr std::int32_t kLastPosition = 4;
constexpr std::int32_t kSlotOffset = 4;
// Inclusive: validate accepts 0 to 99999 and also a missing limit.
constexpr std::int32_t kMaxRatelimit = 99999;

// These two are handed over as callbacks, so that lock_edge_vm and relay_to_edge_storage fail with
// this method's own errors.
DispatcherError add_nic_db(std::string text) { return EdgeError::AddNicDbError(std::move(text)); }
DispatcherError add_nic_relay(std::string text) { return EdgeError::AddNicRelayFailed(std::move(text)); }

// Only these three status ids allow the change; with any other the request ends in
// AddNicVmMustBeStopped.
bool stopped(std::int32_t status) { return status == 1 || status == 6 || status == 10; }

// What the later steps still need once the checking transaction has ended: the edge row with its
// VM and node, and the vDC taken from the VM row.
struct Checked {
  edb::EdgeVmNodeRow edge;
  std::int32_t vdc = 0;
};

// What a failure after the commit undoes: the port the request added, with its addresses.
frame::UndoToken remove_port_on_failure(frame::RouteContext& ctx, std::int32_t vm_id, std::int32_t port_id) {
  // The step takes a cleanup handle and the two ids by value and does not capture ctx. A coroutine
  // lambda reads its captures from the lambda object, so that object has to stay alive until the
  // removal has finished.
  return ctx.on_failure([port = ctx.cleanup(), vm_id, port_id]() mutable -> boost::asio::awaitable<void> {
    auto db = port.db();
    auto removed = co_await netdb::remove_vm_nic(db.pool(), vm_id, port_id);
    // A failed removal is only logged, with the ids needed to find the port; this step does not
    // try again.
    if (!removed)
      NLOG_WARN(kLogTarget, "edge-add-nic: compensating remove_vm_nic failed vm_id={} port_id={}: {}", vm_id, port_id,
                removed.error().to_string());
  });
}

}  // namespace

// Gathers every failure before answering, one per line, so the caller can correct all fields at
// once.
std::optional<std::string> EdgeAddNicParams::validate() const {
  std::vector<std::string> failures;
  if (auto id = edge_id_failure(edge_id)) failures.push_back(std::move(*id));
  if (network_id < 1) failures.push_back(params::range_failure("network_id", 1, network_id));
  // Only the lower bound is tested here. Slot 5 passes and is refused later, in the checking
  // transaction, as an occupied slot.
  if (slot < 1) failures.push_back(params::range_failure("slot", 1, slot));
  if (ratelimit_mbits && (*ratelimit_mbits < 0 || *ratelimit_mbits > kMaxRatelimit))
    failures.push_back(params::range_failure("ratelimit_mbits", 0, kMaxRatelimit, *ratelimit_mbits));
  if (ip_guard && (*ip_guard < 0 || *ip_guard > 1)) failures.push_back(params::range_failure("ip_guard", 0, 1, *ip_guard));
  if (address && !core::parse_ip_address(*address))
    failures.push_back(
        fmt::format("address: Validation error: ip [{{\"value\": String({})}}]", nlohmann::json(*address).dump()));
  if (failures.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(failures, "\n"));
}

boost::asio::awaitable<frame::MethodResult> edge_add_nic(frame::RouteContext& ctx, EdgeAddNicParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-add-nic: uid={}, edge_id={}, network_id={}, slot={}", ctx.caller.uid, p.edge_id,
             p.network_id, p.slot);
  const ::ndd::auth::CallerGrants& grants = ctx.grants;

  // Every check before anything is written.
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return add_nic_db(e.text()); },
      [&](db::Tx& tx) -> Result<Checked, TxFailure> {
        // The outer result carries a database failure, the inner optional a missing row, so each
        // lookup is tested twice with a different error.
        auto edge = edb::fetch_edge_vm_node(tx, p.edge_id);
        if (!edge) return unexpected(std::move(edge.error()));
        if (!*edge) return unexpected(DispatcherError(EdgeError::AddNicEdgeNotFound(p.edge_id)));
        // This check has to follow the fetch, because the owner and the vDC it compares come from
        // the edge row.
        if (!edge_access_allowed(grants, (*edge)->edge_owner, (*edge)->vdc_id))
          return unexpected(DispatcherError(error::AccessDenied{}));
        const std::int32_t vm_id = (*edge)->vm_id;
        auto vm = vmdb::fetch_vm_get_v4(tx, 0, vm_id, true);
        if (!vm) return unexpected(std::move(vm.error()));
        // An edge whose VM row is not found is answered like an edge that does not exist.
        if (!*vm) return unexpected(DispatcherError(EdgeError::AddNicEdgeNotFound(p.edge_id)));
        if (!stopped((*vm)->status_id)) return unexpected(DispatcherError(EdgeError::AddNicVmMustBeStopped(p.edge_id)));

        // Ports on hold are not listed: their slots count as free.
        auto ports = vmdb::fetch_vm_v4_ports(tx, vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        // Starts as 1 to 4 and loses each position in use: a port in VM slot 6 takes out 2. A port
        // in slot 1 gives -3, which is not in the set, so erasing it changes nothing.
        std::set<std::int32_t> free;
        for (std::int32_t s = 1; s <= kLastPosition; ++s) free.insert(s);
        for (const auto& port : *ports)
          if (port.slot) free.erase(*port.slot - kSlotOffset);
        // A position above 4 gets the same error as one that is taken.
        if (p.slot > kLastPosition || !free.contains(p.slot))
          return unexpected(DispatcherError(EdgeError::AddNicSlotOccupied(p.slot)));

        // From here the VM's vDC counts, for the network scope, the address limit and the later
        // insert; the access check above used the vDC of the edge row.
        const std::int32_t vdc = (*vm)->vdc;
        auto scope = netdb::fetch_vdc_network_scope(tx, vdc);
        if (!scope) return unexpected(std::move(scope.error()));
        // The network must be among those in the vDC's scope; otherwise the request ends before an
        // address is considered.
        if (std::ranges::find(*scope, p.network_id, &netdb::NetScopeRow::network_id) == scope->end())
          return unexpected(DispatcherError(EdgeError::AddNicDbError(fmt::format("network_id={} not in vDC", p.network_id))));
        // An early refusal without a lock; the one that counts is add_vm_nic's, under the
        // network's pool lock.
        if (auto limit = netdb::check_addr_limit(tx, vdc, p.network_id); !limit)
          return unexpected(std::move(limit.error()));
        return Checked{std::move(**edge), vdc};
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));
  const std::int32_t vm_id = checked->edge.vm_id;
  // A missing ip_guard means 1. The value is settled once, so the stored port and the relayed
  // parameters agree.
  const std::int32_t ip_guard = p.ip_guard.value_or(1);

  // The port in one transaction: a refusal of add_vm_nic rolls back everything it wrote.
  const netdb::NetworkPortInput input{.network_id = p.network_id,
                                      .address = p.address,
                                      .mac = p.mac,
                                      .ip_guard = ip_guard,
                                      .ratelimit_mbits = p.ratelimit_mbits,
                                      .address_v6 = p.address_v6,
                                      .skip_v4 = p.skip_v4,
                                      .skip_v6 = p.skip_v6,
                                      .slot = p.slot};
  const std::uint16_t cluster_id = ctx.config().cluster_id;
  // Tells the two database failures apart: still false when the transaction could not begin, true
  // when the body finished and the commit failed.
  bool body_done = false;
  auto added = co_await ctx.db.tx([&](db::Tx& tx) -> Result<netdb::AddedNic, TxFailure> {
    auto nic = netdb::add_vm_nic(tx, cluster_id, vm_id, checked->vdc, input);
    // Wrapped as a DispatcherError, so the code below returns it unchanged and does not take it
    // for a begin or commit failure.
    if (!nic) return unexpected(DispatcherError(EdgeError::AddNicDbError(nic.error().to_string())));
    body_done = true;
    return std::move(*nic);
  });
  if (!added) {
    auto& failure = added.error().what;
    // A refusal from the body is handled first; what is left is a database error from around the
    // body.
    if (auto* refused = std::get_if<DispatcherError>(&failure)) co_return unexpected(std::move(*refused));
    const std::string text = std::get<db::DbError>(failure).text();
    co_return unexpected(
        EdgeError::AddNicDbError(body_done ? fmt::format("txn commit: {}", text) : fmt::format("txn begin: {}", text)));
  }
  // From the commit on, every way out removes the port again: registered before anything else
  // is awaited.
  auto undo = remove_port_on_failure(ctx, vm_id, added->port_id);
  // If locking fails, the method leaves with the undo step still in place, and the port goes
  // again.
  auto locked = co_await lock_edge_vm(ctx, kLogTarget, vm_id, &add_nic_db);
  if (!locked) co_return unexpected(std::move(locked.error()));
  if (*locked) {
    // Undo steps run latest first: the port goes before the lock the request took is released.
    undo.dismiss();
    // Registering again puts the removal after the lock's own step in the list; dismissing the old
    // token first keeps the port from being removed twice. Nothing is awaited between the two
    // calls, so the request is never suspended with the port uncovered.
    undo = remove_port_on_failure(ctx, vm_id, added->port_id);
  }

  // Turns the position back into the VM's numbering: a returned slot of 2 is reported as 6. The
  // log line at the end shows the caller's position instead.
  const std::int32_t vm_slot = added->slot + kSlotOffset;
  json data = {{"address", added->address ? json(*added->address) : json(nullptr)},
               {"mac", added->port_mac},
               {"network_id", p.network_id},
               {"port_id", added->port_id},
               {"slot", vm_slot}};
  // A missing rate limit is sent as an explicit null, so the key is present either way.
  json vi_params = {{"id", vm_id},
                    {"ip_guard", ip_guard},
                    {"port_id", added->port_id},
                    {"ratelimit_mbits", p.ratelimit_mbits ? json(*p.ratelimit_mbits) : json(nullptr)}};
  // The not_found callback below gets its own copy of the id and does not depend on p.
  const std::string edge_id = p.edge_id;
  auto relayed = co_await relay_to_edge_storage(
      ctx,
      {.edge_id = p.edge_id,
       .vm_id = vm_id,
       .node = checked->edge.current_node,
       .command = "vms-add-nic",
       .lock_taken = *locked,
       .vi_params = std::move(vi_params),
       .body =
           [data = std::move(data)](const std::string& relay_rpc_id, json item) {
             // The message is put together only when the callback is given the relay's rpc id and
             // item; data waits in the closure until then. The doubled braces around data make
             // result an object with one member.
             return json{{"id", relay_rpc_id},
                         {"method", "vms-add-nic"},
                         {"params", std::move(item)},
                         {"result", {{"data", data}}}};
           }},
      {.db = &add_nic_db,
       .relay = &add_nic_relay,
       .not_found = [edge_id]() -> DispatcherError { return EdgeError::AddNicEdgeNotFound(edge_id); }});
  // A failed relay still counts as a failure after the commit, so the undo step takes the new port
  // away.
  if (!relayed) co_return unexpected(std::move(relayed.error()));
  NLOG_INFO(kLogTarget,
            "edge-add-nic: rpc_id={} edge_id={} vm_id={} network_id={} slot={} node_id={} relay_rpc_id={} → relayed",
            ctx.request.id.to_string(), p.edge_id, vm_id, p.network_id, p.slot, checked->edge.current_node, *relayed);
  // No result is built here: the port data has already gone out in the relayed message.
  co_return frame::Relayed{};
}

const frame::RouteRow kEdgeAddNicRoute = frame::route<&edge_add_nic>("edge-add-nic", kLogTarget);

}  // namespace ndd::methods::edge
