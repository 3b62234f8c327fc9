// The SAN controller of a tenant's storage pool and the two ways to it: a waiting exchange (one
// command, its reply awaited with a time-out) and the hand-over of a client request, whose reply
// the SAN reply area completes. Both go through the handler's frame (RouteContext::call and
// RouteContext::relay), which owns the job row and the waiter: they are gone on every failure
// path, a cancellation included, and a waiting exchange leaves neither behind.
//
// A command to the SAN controller of pool P: exchange "ctrl" of san_vhost, routing key
// "v4_pool_P", reply_to the instance's SAN reply queue, correlation id and `rpc_id` header the
// exchange's rpc_id, `pool` header P, persistent JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/agent_call.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"

namespace ndd::config {
struct Config;
}
namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::db {
class Tx;
}

namespace ndd::domain::unified_storage {

inline constexpr std::string_view kAreaLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage";
// The wait of every exchange of the area's methods; the volume query waits less.
inline constexpr std::chrono::milliseconds kSanCallTimeout{std::chrono::seconds(60)};

// The area's database failures: TargetError Db carrying the database's text.
extern const frame::MethodArea kArea;

// Fails with TargetError UnifiedStorageDisabled while the cluster option feature.unified_storage is 0.
Result<void, error::DispatcherError> require_unified_storage(const frame::RouteContext& ctx);

// The caller may act on the tenant: unrestricted, a grant without scope, or a tenant scope entry
// naming it.
bool may_act_on_vdc(const auth::CallerGrants& grants, std::int32_t vdc_id);
// The same, failing with Authz ("Access denied").
Result<void, error::DispatcherError> require_vdc_access(const frame::RouteContext& ctx, std::int32_t vdc_id);

// The name of the pool holding the tenant's root dataset. Errors (TargetError): StorageNotEnabled
// (no assignment, or one without dataset), Db "root dataset <guid> not found", Db "root dataset has
// no pool", UnknownPool <pool guid> (no pool row, or one without name), Db <database text>.
Result<std::string, error::DispatcherError> find_vdc_root_dataset_pool(db::Tx& tx, std::int32_t vdc_id);
boost::asio::awaitable<Result<std::string, error::DispatcherError>> find_vdc_root_dataset_pool(
    frame::RouteContext& ctx, std::int32_t vdc_id);

// "v4_pool_" + the pool name.
std::string san_routing_key(std::string_view pool);
// The command as published (see above). Errors: SerializationError (a body that is no valid
// UTF-8), AmqpError "Failed to encode rpc_id header" / "Failed to encode pool header".
Result<frame::AgentCommand, error::DispatcherError> san_command(const config::Config& config,
                                                                     std::string_view pool, std::string_view rpc_id,
                                                                     const nlohmann::json& body);

// The job row of a waiting exchange: method, no client (empty reply_to), one reply expected, the tenant.
stores::JobRecord san_exchange_job(std::string rpc_id, std::string method, std::int32_t vdc_id);
// The job row of a client request handed over: keyed by the request's own rpc_id, its reply_to
// ("" without one), sync flag and caller, `internal` the pending context's text.
stores::JobRecord san_relay_job(const frame::RouteContext& ctx, std::string method,
                                std::optional<std::string> internal);

using SanBuilder = std::function<nlohmann::json(const std::string& rpc_id)>;

// The exchange as a port of the area (`ctx.port<SanExchange>()`): what a waiting exchange needs of
// the frame, so that an undo step, which may run after its handler's frame is gone, can talk to
// the controller too. Bounded by the request's deadline as the handler's own calls are.
class SanExchange {
 public:
  static SanExchange from(const frame::PortSource& source) { return SanExchange(source); }
  // call_san_and_wait's exchange.
  boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call(
      std::string pool, std::string method, std::int32_t vdc_id, std::chrono::milliseconds timeout,
      std::function<nlohmann::json(const std::string& rpc_id)> build) const;

 private:
  explicit SanExchange(const frame::PortSource& source) : source_(source) {}
  frame::PortSource source_;
};

// One command to the controller of `pool` under a fresh rpc_id, its reply awaited up to `timeout`.
// The outcome carries the reply unchanged (ok: it has no `error` member): judging it is the
// caller's. Errors: the job store's, InternalError "CallbackWaiters not initialized", the
// publisher's (AmqpError "Failed to get san channel: …", "Failed to publish to SAN pool queue
// <routing key>: …"), WaitTimeout "callback wait timeout", WaitClosed.
boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call_san_and_wait(
    frame::RouteContext& ctx, std::string pool, std::string method, std::int32_t vdc_id,
    std::chrono::milliseconds timeout, SanBuilder build);

// Hands the client request over: `job` stored, `command` published to the controller of `pool`;
// Relayed ({"message": "relayed"}) once it is out. A failed store or publish, or a cancellation,
// removes the job again and gives the error.
boost::asio::awaitable<frame::MethodResult> relay_to_san(frame::RouteContext& ctx, stores::JobRecord job,
                                                              std::string pool, nlohmann::json command);

}  // namespace ndd::domain::unified_storage
