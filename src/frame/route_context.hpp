// The frame of every method handler: what it is given besides its parameters, decided once.
// A handler reads the request and its caller, reaches the databases through request-scoped
// handles that carry the request's deadline, hands agent commands to relay/call (agent_call.hpp),
// and returns a MethodResult. It never sees the services context itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/method_tx.hpp"
#include "frame/port_source.hpp"
#include "frame/undo.hpp"
#include "frame/request_db.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::jsonrpc {
struct JsonRpcRequest;
}
namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::amqp {
struct MessageHeaders;
}
namespace ndd::security_log {
class SecurityLog;
}
namespace ndd::core::runtime {
class BlockingPool;
}
namespace ndd::core::types {
struct ClusterOptions;
}
namespace ndd::config {
struct Config;
}
namespace ndd::export_fs {
class ExportFs;
}
namespace ndd::stores {
class RequestStores;
struct CallbackOutcome;
}  // namespace ndd::stores

namespace ndd::frame {

struct AuthenticatedCaller;
struct AgentCommand;
struct FailedStep;
class FanOut;
class Pending;
class CleanupPort;
struct RouteRow;
struct RoutedReply;
struct RouteScope;

// The router that builds a frame, kept in it so that a handler can run a request of its own
// through the whole road (route_nested) without its area depending on the router.
struct NestedRouter {
  using Road = boost::asio::awaitable<Result<RoutedReply, error::DispatcherError>> (*)(
      std::span<const RouteRow> table, const jsonrpc::JsonRpcRequest& request,
      const amqp::MessageHeaders& message_context, const AuthenticatedCaller& caller, services::Services& services,
      const std::optional<std::string>& reply_to, const Result<auth::CallerGrants, error::DispatcherError>* grants,
      RouteScope scope);
  Road road = nullptr;
  std::span<const RouteRow> table;
};

// The reply data of a handler that answered, or the mark of one that relayed its request to an
// agent whose reply area answers the client. The road takes process_result from which it is.
struct Relayed {};

class MethodValue {
 public:
  MethodValue(nlohmann::json data) : data_(std::move(data)) {}  // NOLINT: `co_return json` stays as it reads
  MethodValue(Relayed) : relayed_(true) {}                      // NOLINT

  // A value whose journal copy differs from what the client gets (a secret masked): the journal
  // keeps `journal_data`, and a repeat of the request is answered from that copy.
  static MethodValue with_journal(nlohmann::json data, nlohmann::json journal_data);
  // A relayed request whose marker carries more members (a new VM's id): its data is
  // {"message": "relayed"} with the members of `members` beside "message".
  static MethodValue relayed_with(nlohmann::json members);

  bool relayed() const noexcept { return relayed_; }
  // The reply's `data`: the handler's value, or {"message": "relayed"} (with the members given to
  // relayed_with) for a relayed request.
  nlohmann::json data() &&;
  // The journal's `data` when it differs from the reply's; taken before data().
  std::optional<nlohmann::json> take_journal_data() { return std::exchange(journal_data_, std::nullopt); }

 private:
  nlohmann::json data_;
  std::optional<nlohmann::json> journal_data_;
  bool relayed_ = false;
};

// The outcome of a handler: its value, or the error the reply carries.
using MethodResult = Result<MethodValue, error::DispatcherError>;

// What the road hands the router for the handler's frame besides the request.
struct RouteScope {
  // The request's one bound; none: the calls are bounded by their pools alone.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Where relay and call keep their records; none: they fail with InternalError.
  const stores::RequestStores* stores = nullptr;
  // The row the router found (route_row.hpp); none: the request's method, no log target.
  const RouteRow* row = nullptr;
  // Filled by the router; none: route_nested fails with InternalError.
  NestedRouter router;
};

// Built once per request by the router after the permission gate. Every reference outlives the
// handler.
class RouteContext {
 public:
  RouteContext(const jsonrpc::JsonRpcRequest& request, const AuthenticatedCaller& caller,
               const auth::CallerGrants& grants, const amqp::MessageHeaders& message_context,
               const std::optional<std::string>& reply_to, services::Services& services, RouteScope scope = {});

  const jsonrpc::JsonRpcRequest& request;
  const AuthenticatedCaller& caller;
  const auth::CallerGrants& grants;  // empty when the permission gate was skipped
  const amqp::MessageHeaders& message_context;
  const std::optional<std::string>& reply_to;
  const std::optional<std::chrono::steady_clock::time_point> deadline;
  RequestDb db;  // the main PostgreSQL database

  // The method's wire name and log target, as its route row gives them: what the shared helpers
  // log a method's lines with.
  std::string_view method() const noexcept { return method_; }
  std::string_view log_target() const noexcept { return log_target_; }

  // The security database; DatabaseError "Security PostgreSQL pool not initialized" (masked for
  // the client) when it was not opened.
  Result<RequestDb, error::DispatcherError> security_db() const;

  security_log::SecurityLog* security_log() const;  // null before the dispatcher core installs it
  // The pool for file-system work; null when the context has none.
  std::shared_ptr<core::runtime::BlockingPool> file_pool() const;
  const export_fs::ExportFs& export_area() const;
  const config::Config& config() const;
  const core::types::ClusterOptions& cluster_options() const;

  // A port of an area (its VM command target, its request store tables, the host's package
  // query, ...), built by the port's own `static Port from(const PortSource&)` from what the frame
  // holds (port_source.hpp).
  template <AreaPort Port>
  Port port() const {
    return Port::from(PortSource(services_, stores_, deadline));
  }

  // Stores the command's records (`Pending{job, vi}`: the area's records, then the job), then
  // publishes `command` mandatory with a publisher confirm within the request's deadline: Relayed,
  // and the agent's reply area answers the client. A failed store, a failed publish or a
  // cancellation removes every record again and gives the error (AmqpError "Failed to publish to
  // <pool> <exchange>/<routing key>: <text>" for a publish). A publish that fails once the records
  // are stored is decided under the request's reply lock: a job its reply area already removed was
  // completed by the agent's reply (the publish went out, only its confirm is missing), and the
  // request is Relayed; otherwise the records go under the lock and the error is returned.
  boost::asio::awaitable<MethodResult> relay(Pending records, AgentCommand command);

  // Several commands of one request sent in a row (agent_call.hpp FanOut: one per queue or node),
  // decided as above. A fan-out that could not reach every target removes the records and gives
  // the first failure: the replies of the targets served then find nothing to count. Success: how
  // many were sent to.
  boost::asio::awaitable<Result<std::uint32_t, error::DispatcherError>> relay(Pending records, FanOut&& commands);

  // relay, and then waits up to `timeout` for the agent's reply through the callback waiter
  // registered under the records' rpc_id before the publish. The records and the waiter are gone
  // when the call returns, whatever its outcome: the reply, a time-out (WaitTimeout), a closed
  // waiter, a failed store or publish, or a cancellation. `failed`, when given, is where a failure
  // stopped it (agent_call.hpp FailedStep).
  boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call(
      Pending records, AgentCommand command, std::chrono::milliseconds timeout, FailedStep* failed = nullptr);

  // Runs `request` through the router that built this frame, the whole road (routing log,
  // permission gate for `caller`, decoding, handler), with this request's deadline and request
  // stores and no reply_to; completes when that handler has. Its outcome is the router's.
  boost::asio::awaitable<Result<RoutedReply, error::DispatcherError>> route_nested(
      const jsonrpc::JsonRpcRequest& request, const amqp::MessageHeaders& message_context,
      const AuthenticatedCaller& caller);

  // What undoes a speculative change when the handler fails or is cancelled (cleanup.hpp).
  CleanupPort cleanup() const;

  // Registers `step` (undo.hpp) to run when the handler returns an error, after the steps
  // registered later; a cancelled handler's steps run in the services' task group. Forgotten when
  // the handler succeeds.
  UndoToken on_failure(UndoStep step) { return undo_.push(std::move(step)); }

 private:
  friend boost::asio::awaitable<MethodResult> run_settled(RouteContext& ctx,
                                                          boost::asio::awaitable<MethodResult> handler);

  std::string_view method_;
  std::string_view log_target_;
  services::Services& services_;
  const stores::RequestStores* stores_;
  NestedRouter router_;
  UndoStack undo_;
};

// Runs a handler of `ctx` (`handler(ctx, params)`, not yet started) and settles its outcome: an
// error runs its undo steps first (on_failure), latest first; a success forgets them. A handler
// abandoned before that (its request cancelled) hands its steps to the services' task group at
// once. The route rows run every handler through it.
boost::asio::awaitable<MethodResult> run_settled(RouteContext& ctx, boost::asio::awaitable<MethodResult> handler);

// The one check for methods reserved to unrestricted callers (a grant with no scope). Anyone else
// is logged at ERROR under the method's log target as "<method>: access denied for uid=<uid>" and
// gets Authz (-403 "Access denied").
Result<void, error::DispatcherError> require_unrestricted(const RouteContext& ctx);
// The same with the method's own refusal, and no log line.
Result<void, error::DispatcherError> require_unrestricted(const RouteContext& ctx, error::DispatcherError refusal);

}  // namespace ndd::frame
