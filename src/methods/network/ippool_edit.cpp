/*
 * Puts an address into a network's pool of assignable addresses or takes one out, for IPv4 and
 * IPv6. Parsing yields the network id and the address, with distinct errors for absent, null and
 * unusable values. Editing then checks the caller's access, the network's CIDR of the address's
 * family and, when adding, the gateway, before it changes a table. The families store opposite
 * things, addresses on offer for IPv4 and addresses withheld for IPv6, so adding an IPv6 address
 * deletes a row and removing one inserts it.
 */
#include "methods/network/ippool_edit.hpp"
#include "methods/network/network_access.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "db/entities/network/admission.hpp"
#include "db/entities/network/instance.hpp"
#include "db/entities/network/ippool.hpp"
#include "db/pool.hpp"
#include "error/network.hpp"

namespace ndd::methods::network {

namespace {

using error::DispatcherError;
using error::NetworkError;
namespace net_db = db::entities::network;

bool adding(IppoolEdit edit) { return edit == IppoolEdit::Add; }

// An IPv4 or IPv6 address in its standard text forms: no prefix length, brackets or zone.
std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  // The percent sign has to be refused here, because make_address itself accepts a zone, as in
  // fe80::1%eth0.
  if (text.empty() || text.find_first_of("/[]%") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// Four bytes for IPv4 and sixteen for IPv6, most significant first, so that bit 0 of a prefix is
// the top bit of byte 0.
std::vector<unsigned char> address_bytes(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether `address` lies in the stored CIDR text: same family, the first prefix-length bits equal.
bool in_cidr(const boost::asio::ip::address& address, const std::string& cidr) {
  const auto slash = cidr.find('/');
  // Without a slash the whole text is the base and the prefix keeps its full length, so only that
  // one address matches.
  const auto base = parse_address(std::string_view(cidr).substr(0, slash));
  if (!base || base->is_v4() != address.is_v4()) return false;
  const auto bits_total = address.is_v4() ? 32 : 128;
  int prefix = bits_total;
  if (slash != std::string::npos) {
    const auto tail = std::string_view(cidr).substr(slash + 1);
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), prefix);
    // The whole tail must be a number in range: an empty tail, "24x", or "33" for IPv4 makes the
    // CIDR match nothing.
    if (ec != std::errc() || end != tail.data() + tail.size() || prefix < 0 || prefix > bits_total) return false;
  }
  const auto a = address_bytes(address);
  const auto b = address_bytes(*base);
  for (int bit = 0; bit < prefix; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<IppoolEditParams, DispatcherError> parse_ippool_edit(const jsonrpc::JsonRpcRequest& request, IppoolEdit edit) {
  const bool add = adding(edit);
  // params_null tells a null from absent params. Null, an array and a scalar then share the next
  // error.
  if (!request.params && !request.params_null) return unexpected(add ? NetworkError::IppAddNoParams() : NetworkError::IppDelNoParams());
  if (!request.params || !request.params->is_object())
    return unexpected(add ? NetworkError::IppAddNullParams() : NetworkError::IppDelNullParams());
  const nlohmann::json& p = *request.params;
  IppoolEditParams out;
  const auto id = p.find("network_id");
  if (id == p.end()) return unexpected(add ? NetworkError::IppAddNoNetworkId() : NetworkError::IppDelNoNetworkId());
  if (id->is_null()) return unexpected(add ? NetworkError::IppAddNullNetworkId() : NetworkError::IppDelNullNetworkId());
  const auto network_id = usable_network_id(*id);
  if (!network_id) return unexpected(add ? NetworkError::IppAddBadNetworkId() : NetworkError::IppDelBadNetworkId());
  out.network_id = *network_id;
  const auto address = p.find("address");
  if (address == p.end()) return unexpected(add ? NetworkError::IppAddNoAddress() : NetworkError::IppDelNoAddress());
  if (address->is_null()) return unexpected(add ? NetworkError::IppAddNullAddress() : NetworkError::IppDelNullAddress());
  if (!address->is_string() || !parse_address(address->get_ref<const std::string&>()))
    return unexpected(add ? NetworkError::IppAddBadAddress() : NetworkError::IppDelBadAddress());
  // Kept as the client wrote it, which the out-of-CIDR error quotes; edit_ippool derives the
  // canonical form itself.
  out.address = address->get<std::string>();
  // Comes after the address checks, so a request with a negative id and a bad address reports the
  // address.
  if (out.network_id < 0)
    return unexpected(DispatcherError::JsonRpcValidationError(negative_network_id(out.network_id)));
  return out;
}

boost::asio::awaitable<frame::MethodResult> edit_ippool(frame::RouteContext& ctx, IppoolEditParams params,
                                                        IppoolEdit edit) {
  const bool add = adding(edit);
  if (auto allowed = co_await check_network_access(ctx, params.network_id); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto cidrs = co_await frame::method_tx(
      ctx.db, network_db_error, [&](db::Tx& tx) { return net_db::get_network_cidrs(tx, params.network_id); },
      frame::TxMode::Connection);
  if (!cidrs) co_return unexpected(std::move(cidrs.error()));
  // A successful read with an empty value means that there is no such network.
  if (!*cidrs) co_return unexpected(add ? NetworkError::IppAddNetworkMissing() : NetworkError::IppDelNetworkMissing());

  const auto address = parse_address(params.address);
  if (!address) co_return unexpected(add ? NetworkError::IppAddBadAddress() : NetworkError::IppDelBadAddress());
  const bool v4 = address->is_v4();
  // The address's family picks the CIDR, and a network may lack either one, which has its own
  // error for each family.
  const auto& cidr = v4 ? (*cidrs)->net_cidr : (*cidrs)->net_cidr_v6;
  if (!cidr) {
    if (v4) co_return unexpected(add ? NetworkError::IppAddNoIpv4() : NetworkError::IppDelNoIpv4());
    co_return unexpected(add ? NetworkError::IppAddNoIpv6() : NetworkError::IppDelNoIpv6());
  }
  if (!in_cidr(*address, *cidr))
    co_return unexpected(add ? NetworkError::IppAddAddrOutOfCidr(params.address, *cidr)
                             : NetworkError::IppDelAddrOutOfCidr(params.address, *cidr));

  // The gateway stays out of the pool, as the network's creation left it: a port must never get it.
  if (add) {
    const auto& gateway = v4 ? (*cidrs)->default_gw : (*cidrs)->default_gw_v6;
    // Compared as addresses and not as text, so another spelling of the same IPv6 gateway is still
    // caught.
    const auto gateway_address = gateway ? parse_address(*gateway) : std::nullopt;
    if (gateway_address && *gateway_address == *address) co_return unexpected(NetworkError::IppAddGatewayAddress());
  }

  // Built from the parsed address so that the allocation test, the insert and the delete all use
  // one spelling: 2001:DB8:0:0::5 becomes 2001:db8::5/128.
  const std::string host = address->to_string() + (v4 ? "/32" : "/128");
  // The IPv4 pool lists what may be handed out; the IPv6 pool is the CIDR minus the reserved list.
  const bool inserts = add == v4;
  // So IPv4 inserts on add and deletes on remove in the pool table, while IPv6 deletes on add and
  // inserts on remove in the reserved table.
  const auto table = v4 ? net_db::PoolTable::Ipv4Pool : net_db::PoolTable::Ipv6Reserved;
  auto done = co_await frame::method_tx(ctx.db, network_db_error, [&](db::Tx& tx) -> Result<void, frame::TxFailure> {
    if (auto touched = net_db::touch_network_instance(tx, params.network_id); !touched)
      return unexpected(frame::TxFailure(touched.error()));
    if (!add) {
      // Taken under the pool's lock, which allocation holds too: a port's address stays in its pool.
      if (auto locked = net_db::lock_network_ip_pool(tx, params.network_id); !locked)
        return unexpected(frame::TxFailure(locked.error()));
      // The lock has to come before this test, or an allocation could take the address between the
      // test and the change below.
      auto allocated = net_db::pool_address_allocated(tx, params.network_id, host);
      if (!allocated) return unexpected(frame::TxFailure(allocated.error()));
      if (*allocated) return unexpected(frame::TxFailure(NetworkError::IppDelAddrAllocated()));
    }
    if (inserts) {
      auto inserted = net_db::insert_pool_address(tx, table, params.network_id, host);
      if (!inserted) {
        // A duplicate is recognised by the index name inside the database's error text. These
        // names must match the schema: if an index is renamed there, a duplicate comes back as a
        // plain database error.
        const auto& index = v4 ? "ippool_blockaddr_network_id_an_address_idx" : "ippool_reserved_v6_network_id_an_address_idx";
        if (inserted.error().text().find(index) != std::string::npos)
          return unexpected(frame::TxFailure(add ? NetworkError::IppAddAddrExists() : NetworkError::IppDelAlreadyReserved()));
        return unexpected(frame::TxFailure(inserted.error()));
      }
      return {};
    }
    auto deleted = net_db::delete_pool_address(tx, table, params.network_id, host);
    if (!deleted) return unexpected(frame::TxFailure(deleted.error()));
    // No row deleted means that the address already was as requested: an IPv6 address to add was
    // not reserved, or an IPv4 address to remove was not in the pool. Both are reported as errors,
    // not as success.
    if (*deleted == 0)
      return unexpected(frame::TxFailure(add ? NetworkError::IppAddNotReserved() : NetworkError::IppDelAddrMissing()));
    return {};
  });
  if (!done) co_return unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

}  // namespace ndd::methods::network
