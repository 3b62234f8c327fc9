/*
 * Builds one entry for each network in the caller's scope with its free IPv4 and IPv6 addresses.
 * The scope is settled first, then one transaction callback reads three counts and the network
 * list, and the loop joins them by network id. IPv4 comes straight from a count; IPv6 is worked
 * out from the prefix size less the allocated and reserved addresses.
 */
#include "methods/network/net_ippool_free.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/grants.hpp"
#include "db/entities/network/ippool.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/network/network_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_ippool_free";
using nlohmann::json;
namespace net_db = db::entities::network;

// A network absent from the map has a count of 0.
std::int64_t count_of(const net_db::CountByNetwork& counts, std::int32_t id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// The prefix length of "address/length" text, none when it is no IP network.
std::optional<int> prefix_length(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  int length = 0;
  const char* begin = cidr.data() + slash + 1;
  const char* end = cidr.data() + cidr.size();
  const auto [at, ec] = std::from_chars(begin, end, length);
  const bool v6 = cidr.find(':') < slash;
  if (ec != std::errc() || at != end || begin == end || length < 0 || length > (v6 ? 128 : 32)) return std::nullopt;
  return length;
}

struct FreeCounts {
  net_db::CountByNetwork free_v4, reserved_v6, allocated_v6;
  std::vector<net_db::ScopedNetworkRow> networks;
};
}  // namespace

boost::asio::awaitable<frame::MethodResult> net_ippool_free(frame::RouteContext& ctx, NetIppoolFreeParams params) {
  NLOG_DEBUG(kLogTarget, "net-ippool-free: uid={}", ctx.caller.uid);
  // An explicit null counts as not given, so only a non-null value switches to the keyed object.
  const bool keyed = params.objective.has_value() && !params.objective->is_null();
  const net_db::IppoolUsageScope scope = ippool_scope(ctx.grants);
  if (!scope.unrestricted && scope.vdc_ids.empty() && !scope.creator) co_return json::array();
  auto read = co_await frame::method_tx(
      ctx.db, network_db_error,
      [&](db::Tx& tx) -> Result<FreeCounts, db::DbError> {
        auto v4 = net_db::count_free_v4_by_network(tx);
        if (!v4) return unexpected(v4.error());
        auto reserved = net_db::count_reserved_v6_by_network(tx);
        if (!reserved) return unexpected(reserved.error());
        auto allocated = net_db::count_allocated_v6_by_network(tx);
        if (!allocated) return unexpected(allocated.error());
        // Only this read is scoped; the counts take no scope, and networks outside it drop out
        // because the loop below walks this list.
        auto networks = net_db::list_networks_in_scope(tx, scope);
        if (!networks) return unexpected(networks.error());
        return FreeCounts{std::move(*v4), std::move(*reserved), std::move(*allocated), std::move(*networks)};
      },
      frame::TxMode::Connection);
  if (!read) co_return unexpected(std::move(read.error()));

  json out = keyed ? json::object() : json::array();
  for (const auto& n : read->networks) {
    // Stays 0 when the network has no IPv6 prefix or its text does not parse.
    std::int64_t v6 = 0;
    if (const auto length = n.net_cidr_v6 ? prefix_length(*n.net_cidr_v6) : std::nullopt) {
      const int host_bits = 128 - *length;
      // 1 << 63 would overflow a signed 64-bit integer, so 62 host bits are the most that is
      // counted: a /64 gives -1, a /120 with 3 allocated and 2 reserved gives 256 - 3 - 2 = 251.
      if (host_bits > 62) {
        v6 = -1;
      } else {
        v6 = (std::int64_t{1} << host_bits) - count_of(read->allocated_v6, n.network_id) -
             count_of(read->reserved_v6, n.network_id);
        if (v6 < 1) v6 = 0;
      }
    }
    json entry{{"network_id", n.network_id},
               {"network_name", n.network_name ? json(*n.network_name) : json(nullptr)},
               {"free_addresses", count_of(read->free_v4, n.network_id)},
               {"free_addresses_v6", v6}};
    if (keyed) out[std::to_string(n.network_id)] = std::move(entry);
    else out.push_back(std::move(entry));
  }
  co_return out;
}

const frame::RouteRow kNetIppoolFreeRoute = frame::route<&net_ippool_free>("net-ippool-free", kLogTarget);

}  // namespace ndd::methods::network
