/*
 * Sends a request straight into the router, with the caller, headers and admitted grants built
 * from a RouteSetup. route_as blocks on route_as_async, and kept_request supplies requests that
 * outlive whatever still refers to them.
 */
#include "support/routing.hpp"

#include <memory>
#include <mutex>

#include "amqp/message_context.hpp"
#include "frame/caller.hpp"
#include "router/router.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace nivaro_test {

namespace {
std::mutex kept_guard;
// Holding pointers keeps the returned references valid: when the vector grows, it moves the
// pointers and not the requests.
std::vector<std::unique_ptr<ndd::jsonrpc::JsonRpcRequest>>& kept() {
  static std::vector<std::unique_ptr<ndd::jsonrpc::JsonRpcRequest>> requests;
  return requests;
}
const ndd::jsonrpc::JsonRpcRequest& keep(ndd::jsonrpc::JsonRpcRequest request) {
  const std::lock_guard lock(kept_guard);
  kept().push_back(std::make_unique<ndd::jsonrpc::JsonRpcRequest>(std::move(request)));
  return *kept().back();
}
}  // namespace

const ndd::jsonrpc::JsonRpcRequest& kept_request(const std::string& method, std::optional<nlohmann::json> params) {
  return keep(ndd::jsonrpc::JsonRpcRequest::create(method, std::move(params)));
}

boost::asio::awaitable<Routed> route_as_async(const ndd::jsonrpc::JsonRpcRequest& request,
                                              ndd::auth::CallerGrants grants, RouteSetup setup) {
  const ndd::frame::AuthenticatedCaller caller{.uid = setup.uid};
  ndd::amqp::MessageHeaders headers;
  headers.sync = setup.sync;
  // The router gets this by address, so it lives in the coroutine frame, which the co_await below
  // keeps alive until routing ends. The deadline is counted from when the coroutine runs, not from
  // when it was created.
  const ndd::Result<ndd::auth::CallerGrants, ndd::error::DispatcherError> admitted(std::move(grants));
  co_return co_await ndd::router::route_request(
      request, headers, caller, setup.services, setup.reply_to, &admitted,
      {.deadline = std::chrono::steady_clock::now() + setup.bound, .stores = &setup.stores});
}

Routed route_as(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants,
                const RouteSetup& setup) {
  return run(route_as_async(request, grants, setup));
}

}  // namespace nivaro_test
