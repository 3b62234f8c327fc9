// What net-ippool-add and net-ippool-delete share: one parameter shape, one order of checks and
// one transaction; they differ in the table step of each address family and in their errors.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::network {

enum class IppoolEdit : std::uint8_t { Add, Delete };

struct IppoolEditParams {
  std::int32_t network_id = 0;
  std::string address;  // as sent
};

// The checks in their order: params present, an object, network_id present, not null, an integer
// (a JSON integer or a string of ASCII digits, 32-bit), address present, not null, an IP address;
// then network_id at least 0 (the validator's text).
Result<IppoolEditParams, error::DispatcherError> parse_ippool_edit(const jsonrpc::JsonRpcRequest& request,
                                                                   IppoolEdit edit);

// The handler of both methods after its debug line: access, network, family and CIDR checks (an
// add of the network's gateway refused), then the network's `modified` and the table step in one
// transaction; {} on success.
boost::asio::awaitable<frame::MethodResult> edit_ippool(frame::RouteContext& ctx, IppoolEditParams params,
                                                        IppoolEdit edit);

}  // namespace ndd::methods::network
