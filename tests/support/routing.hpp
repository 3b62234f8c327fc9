// Client requests through the router as the request road hands them over, for the method suites
// that stand on a reply stand: the grants a caller is admitted with, the requests kept for the
// process (the router and the frames borrow them) and one routed request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "support/grants.hpp"
#include "core/result.hpp"
#include "frame/routed_reply.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
class RequestStores;
}

namespace nivaro_test {

using Routed = ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>;

// A request of `method` with a fresh id, kept until the process ends; callable from several
// threads at once.
const ndd::jsonrpc::JsonRpcRequest& kept_request(const std::string& method,
                                                 std::optional<nlohmann::json> params = std::nullopt);

// Where a routed request runs: the stand's services and stores, the client's reply queue.
struct RouteSetup {
  ndd::services::Services& services;
  const ndd::stores::RequestStores& stores;
  std::optional<std::string> reply_to;
  std::int32_t uid = 1;
  std::chrono::seconds bound{20};  // the request's deadline from now
  bool sync = true;                 // the client's "sync" header
};
// `request` through the router as a request of `setup.uid`, admitted with `grants`.
Routed route_as(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants,
                const RouteSetup& setup);
// The same, awaited on the caller's executor (for a test that drives other work meanwhile).
boost::asio::awaitable<Routed> route_as_async(const ndd::jsonrpc::JsonRpcRequest& request,
                                              ndd::auth::CallerGrants grants, RouteSetup setup);

}  // namespace nivaro_test
