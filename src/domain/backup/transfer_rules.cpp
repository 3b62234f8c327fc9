#include "domain/backup/transfer_rules.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/types/cluster_options.hpp"
#include "db/entities/node/node.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "stores/request_stores.hpp"
#include "stores/snd_rcv_ports.hpp"

namespace ndd::domain::backup {

using error::DispatcherError;
using error::VmError;

namespace {

constexpr std::size_t kMaxNameBytes = 128;

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An address that reaches only the node it is used on or its link: loopback, link-local and
// unique-local, written as IPv4 or IPv6 (an IPv4-mapped or -compatible form included). A stream
// sent there would land in whatever listens on the sending node itself.
bool node_local(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto a = address.to_v4().to_uint();
    return (a >> 24) == 127 || (a >> 16) == 0xa9fe;  // 127.0.0.0/8, 169.254.0.0/16
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return node_local(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; }) && !v6.is_loopback() &&
      !v6.is_unspecified())
    return node_local(boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]}));  // IPv4-compatible
  return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xfe) == 0xfc;  // ::1, fe80::/10, fc00::/7
}

}  // namespace

bool is_valid_backup_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !alnum(name.front())) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

boost::asio::awaitable<Result<void, DispatcherError>> check_send_target(frame::RouteContext& ctx,
                                                                      std::string_view host, std::uint16_t port) {
  const auto refused = [&] {
    return unexpected(DispatcherError(VmError::BackupTargetRefused(fmt::format("{}:{}", host, port))));
  };
  const auto& options = ctx.cluster_options();
  if (port < options.sndrcv_port_min || port > options.sndrcv_port_max) co_return refused();
  // An address written as such; a scope suffix ("%if") names an interface of the node, not a peer.
  if (host.find('%') == std::string_view::npos) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      if (address.is_unspecified() || address.is_multicast()) co_return refused();
      if (!node_local(address)) co_return Result<void, DispatcherError>{};
      // Such an address stays allowed only as a node's own public one.
      auto nodes = co_await ctx.db.with_connection(
          [&](db::Tx& tx) { return db::entities::node::fetch_node_public_addresses(tx); });
      if (!nodes) co_return unexpected(DispatcherError(VmError::BackupDbError(nodes.error().text())));
      for (const auto& text : *nodes) {
        boost::system::error_code node_ec;
        const auto node = boost::asio::ip::make_address(text, node_ec);
        if (!node_ec && node == address) co_return Result<void, DispatcherError>{};
      }
      co_return refused();
    }
  }
  // Otherwise only a node of this cluster, by its host name.
  const std::string name(host);
  auto nodes = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::node::find_nodes_by_hostname(tx, name); });
  if (!nodes) co_return unexpected(DispatcherError(VmError::BackupDbError(nodes.error().text())));
  if (nodes->empty()) co_return refused();
  co_return Result<void, DispatcherError>{};
}

Result<std::shared_ptr<stores::SndRcvPorts>, DispatcherError> SendReceivePorts::pool() const {
  if (stores == nullptr) return unexpected(DispatcherError::InternalError("SndRcvPorts not initialized"));
  return stores->snd_rcv_ports();
}

}  // namespace ndd::domain::backup
