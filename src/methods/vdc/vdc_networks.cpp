/*
 * Builds the vdc-networks answer in two stages. First gather reads vDCs, assignments and networks
 * through one db::Tx, by one of two paths: the whole set above vDC 1 for a global caller, or the
 * granted vDCs plus the caller's own networks for a scoped one. Then vdc_networks joins the three
 * collections in memory into an object keyed by vDC id, where network objects sit beside the vDC's
 * id and name. A failed read ends the call with a database error, so no partial answer is
 * returned.
 */
#include "methods/vdc/vdc_networks.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vdc/networks.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_networks";
constexpr std::int32_t kVxlanPort = 9009;

namespace net = db::entities::network;
namespace vdcdb = db::entities::vdc;

// A read that failed, with the log line it names.
struct Failed {
  // Implicit, so a bare DbError converts to Failed. It leaves `what` empty, which the error
  // handler in vdc_networks replaces with a default text.
  Failed(db::DbError e) : error(std::move(e)) {}  // NOLINT: the pool's own failure
  // `what` is a view, so it must point at text that outlives the error; the callers here pass
  // string literals.
  Failed(std::string_view w, db::DbError e) : what(w), error(std::move(e)) {}
  std::string_view what;
  db::DbError error;
};

// What gather hands over: assignments refer to vdcs and networks by id, and either side may be
// missing, so the join has to look both up.
struct Gathered {
  std::vector<vdcdb::ManagementVdcRow> vdcs;
  std::vector<net::NetworkVdcAssignmentRow> assignments;
  std::map<std::int32_t, net::NetworkNetworkInstanceRow> networks;
};

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json opt_inet(const std::optional<net::InetValue>& v, bool with_prefix) {
  if (!v) return nullptr;
  return with_prefix ? v->to_string() : v->address;
}

nlohmann::json network_json(const net::NetworkNetworkInstanceRow& n, std::optional<std::int32_t> addr_limit) {
  // A null vlan_id and a vlan_id of 0 both count as VXLAN and get port 9009; a network with
  // vlan_id 120 gets a null vxlan_port.
  const bool vxlan = !n.vlan_id || *n.vlan_id == 0;
  return {{"id", n.id},
          {"network_type_id", opt(n.network_type_id)},
          {"name", opt(n.name)},
          {"net_cidr", opt_inet(n.net_cidr, true)},
          {"vlan_id", opt(n.vlan_id)},
          {"qinq_id", opt(n.qinq_id)},
          {"mtu", opt(n.mtu)},
          {"creator", opt(n.creator)},
          {"backend", opt(n.backend)},
          {"vxlan_multicast_addr", opt_inet(n.vxlan_multicast_addr, false)},
          {"vxlan_port", vxlan ? nlohmann::json(kVxlanPort) : nlohmann::json(nullptr)},
          {"addr_limit", opt(addr_limit)}};
}

// Returns an empty Gathered, not an error, when the caller has nothing to see. The granted list
// and uid matter only on the scoped path.
Result<Gathered, Failed> gather(db::Tx& tx, bool global, const std::vector<std::int32_t>& granted, std::int32_t uid) {
  Gathered out;
  if (global) {
    auto vdcs = vdcdb::list_vdcs_above_one(tx);
    if (!vdcs) return unexpected(Failed("failed to fetch VDCs", std::move(vdcs.error())));
    if (vdcs->empty()) return out;
    std::vector<std::int32_t> ids;
    for (const auto& v : *vdcs) ids.push_back(v.id);
    auto models = vdcdb::find_vdcs_by_ids(tx, ids);
    if (!models) return unexpected(Failed("failed to fetch VDC models", std::move(models.error())));
    out.vdcs = std::move(*models);
    auto assignments = vdcdb::list_vdc_assignments(tx, ids, {});
    if (!assignments) return unexpected(Failed("failed to fetch assignments", std::move(assignments.error())));
    out.assignments = std::move(*assignments);
  } else {
    std::vector<std::int32_t> vdc_ids;
    // Ids below 2 are dropped, so grants of {1, 5} leave {5}.
    for (const auto id : granted)
      if (id >= 2) vdc_ids.push_back(id);
    auto own = vdcdb::find_networks_by_creator(tx, uid);
    if (!own) return unexpected(Failed("failed to fetch creator networks", std::move(own.error())));
    std::vector<std::int32_t> own_ids;
    for (const auto& n : *own) own_ids.push_back(n.id);
    if (vdc_ids.empty() && own_ids.empty()) return out;
    auto assignments = vdcdb::list_vdc_assignments(tx, vdc_ids, own_ids);
    if (!assignments) return unexpected(Failed("failed to fetch assignments", std::move(assignments.error())));
    // Collects the vDCs of all returned assignments, including those reached only through an own
    // network, so their names can be read too.
    std::set<std::int32_t> seen;
    for (const auto& a : *assignments)
      if (a.vdc_id >= 2) seen.insert(a.vdc_id);
    if (seen.empty()) return out;
    // A vDC reached only through an own network shows only the caller's networks.
    const std::set<std::int32_t> granted_set(vdc_ids.begin(), vdc_ids.end());
    const std::set<std::int32_t> own_set(own_ids.begin(), own_ids.end());
    // With grants {5} and own network 40, the row (vDC 7, network 40) is kept and a row (vDC 7,
    // network 41) would be dropped. A kept row of vDC 1 has no entry in `seen`, so it finds no vDC
    // to be shown under.
    for (auto& a : *assignments)
      if (granted_set.contains(a.vdc_id) || own_set.contains(a.network_id)) out.assignments.push_back(std::move(a));
    auto models = vdcdb::find_vdcs_by_ids(tx, std::vector<std::int32_t>(seen.begin(), seen.end()));
    if (!models) return unexpected(Failed("failed to fetch VDC models", std::move(models.error())));
    out.vdcs = std::move(*models);
  }
  // A set, because one network may be assigned to several vDCs and should be looked up once.
  std::set<std::int32_t> network_ids;
  for (const auto& a : out.assignments) network_ids.insert(a.network_id);
  if (!network_ids.empty()) {
    auto networks = vdcdb::find_networks_by_ids(tx, std::vector<std::int32_t>(network_ids.begin(), network_ids.end()));
    if (!networks) return unexpected(Failed("failed to fetch networks", std::move(networks.error())));
    for (auto& n : *networks) out.networks.emplace(n.id, std::move(n));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> vdc_networks(frame::RouteContext& ctx, VdcNetworksParams) {
  NLOG_DEBUG(kLogTarget, "vdc-networks: uid={}", ctx.caller.uid);
  const bool global = ctx.grants.is_global;
  // No list of granted ids becomes an empty one; a scoped caller then still sees his own networks.
  const std::vector<std::int32_t> granted = auth::granted_vdc_ids(ctx.grants).value_or(std::vector<std::int32_t>{});
  const std::int32_t uid = ctx.caller.uid;
  auto gathered = co_await frame::method_tx(
      ctx.db,
      [&](const Failed& f) -> error::DispatcherError {
        // A failure of the connection itself comes back as the read's error without a name.
        NLOG_ERROR(kLogTarget, "vdc-networks: {}: {}", f.what.empty() ? "failed to fetch VDCs" : f.what,
                   f.error.text());
        return error::VdcError::NetworksDbError(f.error.text());
      },
      [&](db::Tx& tx) -> Result<Gathered, Failed> { return gather(tx, global, granted, uid); },
      frame::TxMode::Connection);
  if (!gathered) co_return unexpected(std::move(gathered.error()));

  // Holds pointers into gathered->assignments, so that vector must not change until the answer is
  // built.
  std::map<std::int32_t, std::vector<const net::NetworkVdcAssignmentRow*>> by_vdc;
  for (const auto& a : gathered->assignments) by_vdc[a.vdc_id].push_back(&a);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& v : gathered->vdcs) {
    if (v.id == 1) continue;
    const auto it = by_vdc.find(v.id);
    if (it == by_vdc.end()) continue;
    // Network ids become keys next to "id" and "name"; being decimal text, they can't collide with
    // those two.
    nlohmann::json obj = {{"id", v.id}, {"name", opt(v.name)}};
    bool any = false;
    for (const auto* a : it->second) {
      const auto n = gathered->networks.find(a->network_id);
      // An assignment whose network row was not found is skipped rather than shown half empty.
      if (n == gathered->networks.end()) continue;
      obj[std::to_string(a->network_id)] = network_json(n->second, a->addr_limit);
      any = true;
    }
    // A vDC with no network to show is left out of the answer altogether.
    if (any) out[std::to_string(v.id)] = std::move(obj);
  }
  co_return out;
}

const frame::RouteRow kVdcNetworksRoute = frame::route<&vdc_networks>("vdc-networks", kLogTarget);

}  // namespace ndd::methods::vdc
