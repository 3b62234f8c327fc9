/*
 * Reads a network's pool, port allocations and reserved IPv6 addresses in one transaction callback
 * and merges them into two marked lists. Parsing settles the errors in a fixed order, and access
 * is checked before any of these reads. One allocation list serves both families: it marks the
 * IPv4 pool by lookup, and its entries with a colon join the reserved IPv6 addresses.
 */
#include "methods/network/net_ippool_show.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/entities/network/ippool.hpp"
#include "db/pool.hpp"
#include "error/network.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/network/network_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_ippool_show";
using error::DispatcherError;
using error::NetworkError;
using nlohmann::json;

struct PoolView {
  std::vector<std::string> pool;
  std::vector<std::string> reserved;
  std::vector<std::string> allocated;
};

// One-entry objects in order, or one object of them all.
json shaped(const std::vector<std::pair<std::string, int>>& entries, bool objective) {
  // The container type is set before the loop, so an empty list still comes out as {} or [].
  json out = objective ? json::object() : json::array();
  for (const auto& [address, mark] : entries) {
    if (objective) out[address] = mark;
    else out.push_back(json{{address, mark}});
  }
  return out;
}
}  // namespace

Result<NetIppoolShowParams, DispatcherError> NetIppoolShowParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // Params left out and params sent as null are told apart here: null gets the same error as a
  // non-object such as a list.
  if (!request.params && !request.params_null) return unexpected(NetworkError::IppShowNoParams());
  if (!request.params || !request.params->is_object()) return unexpected(NetworkError::IppShowNullParams());
  const json& p = *request.params;
  const auto id = p.find("network_id");
  if (id == p.end()) return unexpected(NetworkError::IppShowNoNetworkId());
  if (id->is_null()) return unexpected(NetworkError::IppShowNullNetworkId());
  const auto network_id = usable_network_id(*id);
  if (!network_id) return unexpected(NetworkError::IppShowBadNetworkId());
  NetIppoolShowParams out{*network_id, p.contains("objective")};
  // Checked last, so a value that is no integer gets the method's own error, while -5 gets the
  // validator's text.
  if (out.network_id < 0) return unexpected(DispatcherError::JsonRpcValidationError(negative_network_id(out.network_id)));
  return out;
}

boost::asio::awaitable<frame::MethodResult> net_ippool_show(frame::RouteContext& ctx, NetIppoolShowParams params) {
  NLOG_DEBUG(kLogTarget, "net-ippool-show: uid={}, network_id={}", ctx.caller.uid, params.network_id);
  if (auto allowed = co_await check_network_access(ctx, params.network_id); !allowed)
    co_return unexpected(std::move(allowed.error()));
  namespace net_db = db::entities::network;
  auto view = co_await frame::method_tx(
      ctx.db, network_db_error,
      [&](db::Tx& tx) -> Result<PoolView, db::DbError> {
        auto pool = net_db::load_pool_addresses(tx, params.network_id);
        if (!pool) return unexpected(pool.error());
        auto allocated = net_db::load_port_allocations(tx, params.network_id);
        if (!allocated) return unexpected(allocated.error());
        auto reserved = net_db::load_reserved_v6_addresses(tx, params.network_id);
        if (!reserved) return unexpected(reserved.error());
        // Positional: the order is that of PoolView's fields, not of the reads, and a swap would
        // still compile because all three are vectors of strings.
        return PoolView{std::move(*pool), std::move(*reserved), std::move(*allocated)};
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));

  const std::set<std::string> allocated(view->allocated.begin(), view->allocated.end());
  std::vector<std::pair<std::string, int>> ipv4;
  // Matching is by exact text, and an allocated IPv4 address outside the pool is not listed.
  for (const auto& address : view->pool) ipv4.emplace_back(address, allocated.contains(address) ? 1 : 0);
  std::map<std::string, int> ipv6;
  // Reserved addresses go in first with 0, so that an allocation of the same address then
  // overwrites the mark with 1; the map also sorts them and drops repeats.
  for (const auto& address : view->reserved) ipv6[address] = 0;
  for (const auto& address : allocated)
    if (address.find(':') != std::string::npos) ipv6[address] = 1;
  json out = json::object();
  out["ippool"] = shaped(ipv4, params.objective);
  out["ippool_v6"] = shaped({ipv6.begin(), ipv6.end()}, params.objective);
  co_return out;
}

const frame::RouteRow kNetIppoolShowRoute = frame::route<&net_ippool_show>("net-ippool-show", kLogTarget);

}  // namespace ndd::methods::network
