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
      co_return Result<void, DispatcherError>{};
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
