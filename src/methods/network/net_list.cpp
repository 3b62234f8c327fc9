/*
 * Works out which networks a caller may list and formats them in one of two record shapes. The
 * parsed vdc_id and the caller's grants are boiled down to two optional filters, tenants and
 * creator, which are all the query gets besides the transaction. Scoping has to be complete before
 * the transaction starts, since the loop afterwards prints every row it receives.
 */
#include "methods/network/net_list.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/network/listing.hpp"
#include "db/pool.hpp"
#include "error/network.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/network/network_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_list";
using error::DispatcherError;
using nlohmann::json;

// Keeps the key in the record with a null value when the field is unset, so records of one shape
// have the same keys.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
// True becomes 1 and false becomes 0, while unset stays null and so is not mistaken for false.
json flag(const std::optional<bool>& v) { return v ? json(*v ? 1 : 0) : json(nullptr); }

// Absent or null: no filter; a JSON integer from 0 to 2^31-1 or a string of digits that fits.
Result<std::optional<std::int32_t>, DispatcherError> parse_vdc_id_param(const json& params) {
  const auto v = params.find("vdc_id");
  // The empty optional is a success value here; errors travel on the other side of the Result.
  if (v == params.end() || v->is_null()) return std::optional<std::int32_t>();
  const auto id = usable_network_id(*v);
  if (!id || *id < 0) return unexpected(error::NetworkError::BadVdcId());
  return std::optional<std::int32_t>(*id);
}
}  // namespace

Result<NetListParams, DispatcherError> NetListParams::parse(const jsonrpc::JsonRpcRequest& request) {
  NetListParams out;
  if (!request.params || request.params->is_null()) return out;
  const json& p = *request.params;
  if (!p.is_object()) return unexpected(DispatcherError::JsonRpcValidationError("params must be an object"));
  out.objective = p.contains("objective");
  auto vdc = parse_vdc_id_param(p);
  if (!vdc) return unexpected(std::move(vdc.error()));
  out.vdc_id = *vdc;
  return out;
}

boost::asio::awaitable<frame::MethodResult> net_list(frame::RouteContext& ctx, NetListParams params) {
  NLOG_DEBUG(kLogTarget, "net-list: uid={}", ctx.caller.uid);
  std::optional<std::vector<std::int32_t>> tenants;
  std::optional<std::int32_t> creator;
  if (ctx.grants.is_global) {
    // Without a vdc_id both filters stay unset for a global caller; with one, only tenants is set.
    if (params.vdc_id) tenants = std::vector<std::int32_t>{*params.vdc_id};
  } else {
    // No list of granted tenants is taken as an empty one, so tenants is set for every caller who
    // is not global and gets to the query; unset is the value a global caller passes.
    const auto granted = ::ndd::auth::granted_vdc_ids(ctx.grants).value_or(std::vector<std::int32_t>{});
    if (params.vdc_id) {
      // A tenant outside the caller's scope has nothing to show it.
      if (std::find(granted.begin(), granted.end(), *params.vdc_id) == granted.end()) co_return json::array();
      // The creator filter stays unset when one tenant is asked for. With granted tenants 3 and 5,
      // a vdc_id of 5 gives {5}, 7 has already returned above, and no vdc_id gives {3, 5} plus the
      // result of scoped_creator.
      tenants = std::vector<std::int32_t>{*params.vdc_id};
    } else {
      tenants = granted;
      creator = scoped_creator(ctx.grants);
    }
  }
  auto rows = co_await frame::method_tx(
      ctx.db,
      [](const db::DbError& e) -> DispatcherError {
        // The database text is logged before the mapping, as only the mapped error goes on from
        // here.
        NLOG_ERROR(kLogTarget, "net-list: DB error: {}", e.text());
        return network_db_error(e);
      },
      [&](db::Tx& tx) { return db::entities::network::list_networks(tx, tenants, creator); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));

  json out = params.objective ? json::object() : json::array();
  for (const auto& r : *rows) {
    if (params.objective) {
      // Here the id is a number and one flag's key is GI_object; the list form below sends the id
      // as text and the key as gi_object, so the two records are not interchangeable for a client.
      out[std::to_string(r.id)] = json{{"id", r.id},
                                       {"network_type_id", or_null(r.network_type_id)},
                                       {"name", or_null(r.name)},
                                       {"net_cidr", or_null(r.net_cidr)},
                                       {"net_cidr_v6", or_null(r.net_cidr_v6)},
                                       {"vlan_id", or_null(r.vlan_id)},
                                       {"qinq_id", or_null(r.qinq_id)},
                                       {"mtu", or_null(r.mtu)},
                                       {"backend", or_null(r.backend)},
                                       {"gw", or_null(r.gw)},
                                       {"gw_v6", or_null(r.gw_v6)},
                                       {"ext_managed_ippool", flag(r.ext_managed_ippool)},
                                       {"GI_object", flag(r.gi_object)},
                                       {"modified", or_null(r.modified)}};
    } else {
      // Carries three keys that the keyed record lacks: creator, vxlan_multicast_addr and
      // vxlan_port.
      out.push_back(json{{"id", std::to_string(r.id)},
                         {"network_type_id", or_null(r.network_type_id)},
                         {"name", or_null(r.name)},
                         {"net_cidr", or_null(r.net_cidr)},
                         {"net_cidr_v6", or_null(r.net_cidr_v6)},
                         {"vlan_id", or_null(r.vlan_id)},
                         {"qinq_id", or_null(r.qinq_id)},
                         {"mtu", or_null(r.mtu)},
                         {"creator", or_null(r.creator)},
                         {"backend", or_null(r.backend)},
                         {"vxlan_multicast_addr", or_null(r.vxlan_multicast_addr)},
                         {"gw", or_null(r.gw)},
                         {"gw_v6", or_null(r.gw_v6)},
                         {"vxlan_port", or_null(r.vxlan_port)},
                         {"ext_managed_ippool", flag(r.ext_managed_ippool)},
                         {"gi_object", flag(r.gi_object)},
                         {"modified", or_null(r.modified)}});
    }
  }
  co_return out;
}

const frame::RouteRow kNetListRoute = frame::route<&net_list>("net-list", kLogTarget);

}  // namespace ndd::methods::network
