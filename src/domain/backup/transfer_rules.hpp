// What the backup methods and the storage reply area share of a transfer: the names a backup
// dataset or snapshot may have, and where a backup stream may be sent, so that no agent is ever
// told to stream a dataset to an arbitrary peer or handed a name it could read as an option.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"
#include "frame/route_context.hpp"

namespace ndd::stores {
class SndRcvPorts;
}

namespace ndd::domain::backup {

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", beginning with a letter or a digit
// and holding no "..": a name the agent turns into a dataset or snapshot path, and that an option
// parser or a relative path must never read.
bool is_valid_backup_name(std::string_view name);

// An IP address written as such (neither unspecified nor multicast, no interface suffix, and no
// loopback, link-local or unique-local one unless it is a node's public address) or the host name
// of one of the cluster's nodes, and a port of the cluster's send-receive range.
// Errors: BackupTargetRefused quoting "<host>:<port>", BackupDbError.
boost::asio::awaitable<Result<void, error::DispatcherError>> check_send_target(frame::RouteContext& ctx,
                                                                             std::string_view host,
                                                                             std::uint16_t port);

// The send-receive port pool of the request stores, as a handler reaches it
// (`ctx.port<SendReceivePorts>()`).
struct SendReceivePorts {
  const stores::RequestStores* stores = nullptr;
  static SendReceivePorts from(const frame::PortSource& source) { return SendReceivePorts{source.stores()}; }
  // InternalError "SndRcvPorts not initialized" without it.
  Result<std::shared_ptr<stores::SndRcvPorts>, error::DispatcherError> pool() const;
};

}  // namespace ndd::domain::backup
