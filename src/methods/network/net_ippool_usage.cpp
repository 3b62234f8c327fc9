/*
 * Turns the caller's grants into a scope, leaves both that scope and the optional vdc_id filter to
 * one database query, then only reshapes its rows. Parsing accepts a request without params, and a
 * caller with an empty scope is answered before the transaction starts.
 */
#include "methods/network/net_ippool_usage.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/network/ippool.hpp"
#include "db/pool.hpp"
#include "error/network.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/network/network_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_ippool_usage";
using error::DispatcherError;
using nlohmann::json;

std::string bare_address(std::string text) {
  if (text.ends_with("/32")) text.resize(text.size() - 3);
  else if (text.ends_with("/128")) text.resize(text.size() - 4);
  return text;
}
}  // namespace

Result<NetIppoolUsageParams, DispatcherError> NetIppoolUsageParams::parse(const jsonrpc::JsonRpcRequest& request) {
  NetIppoolUsageParams out;
  if (!request.params || request.params->is_null()) return out;
  const json& p = *request.params;
  if (!p.is_object()) return unexpected(DispatcherError::JsonRpcValidationError("params must be an object"));
  out.objective = p.contains("objective");
  // An explicit null means no filter, the same as a missing key.
  if (const auto v = p.find("vdc_id"); v != p.end() && !v->is_null()) {
    // The sign is tested apart from the integer check, and both failures share one error.
    const auto id = usable_network_id(*v);
    if (!id || *id < 0) return unexpected(error::NetworkError::BadVdcId());
    out.vdc_id = *id;
  }
  return out;
}

boost::asio::awaitable<frame::MethodResult> net_ippool_usage(frame::RouteContext& ctx, NetIppoolUsageParams params) {
  NLOG_DEBUG(kLogTarget, "net-ippool-usage: uid={}, vdc_id={}", ctx.caller.uid,
             params.vdc_id ? std::to_string(*params.vdc_id) : std::string());
  const db::entities::network::IppoolUsageScope scope = ippool_scope(ctx.grants);
  // A caller who may see no tenant and no network's creator sees nothing.
  if (!scope.unrestricted && scope.vdc_ids.empty() && !scope.creator) co_return json::array();
  auto rows = co_await frame::method_tx(
      ctx.db, network_db_error,
      [&](db::Tx& tx) { return db::entities::network::list_ippool_usage(tx, scope, params.vdc_id); },
      frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  json out = params.objective ? json::object() : json::array();
  for (auto& r : *rows) {
    // Takes the text out of the row, so r.address is not to be read after this; the ids still are.
    std::string address = bare_address(std::move(r.address));
    // Each operator[] creates the level it needs, and a later row with the same three ids replaces
    // the earlier address; the list form keeps an entry for each row.
    if (params.objective)
      out[std::to_string(r.network_id)][std::to_string(r.vdc_id)][std::to_string(r.vm_id)] = std::move(address);
    else
      out.push_back(json{{"vdc_id", r.vdc_id}, {"vm_id", r.vm_id}, {"network_id", r.network_id}, {"address", address}});
  }
  co_return out;
}

const frame::RouteRow kNetIppoolUsageRoute = frame::route<&net_ippool_usage>("net-ippool-usage", kLogTarget);

}  // namespace ndd::methods::network
