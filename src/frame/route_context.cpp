/*
 * Gives a handler its frame and turns its outcome into a reply. The constructor binds the
 * request's references and bounds the main database by the scope's deadline, which security_db and
 * route_nested reuse. run_settled awaits the handler and then forgets, runs or hands over the undo
 * steps registered in the frame. routed_reply wraps the handler's value for the client and, where
 * it differs, for the journal.
 */
#include "frame/route_context.hpp"

#include <string>

#include "auth/grants.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "frame/routed_reply.hpp"
#include "nivaro_observability/log.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "services/services.hpp"

namespace ndd::frame {

nlohmann::json MethodValue::data() && {
  if (relayed_) {
    // A plain Relayed value holds null, so it starts from an empty object, while members {"id": 7}
    // give {"id": 7, "message": "relayed"}. Setting a key on an array or a string would throw, so
    // those are replaced by an empty object too.
    nlohmann::json out = data_.is_object() ? std::move(data_) : nlohmann::json::object();
    out["message"] = "relayed";
    return out;
  }
  return std::move(data_);
}

MethodValue MethodValue::relayed_with(nlohmann::json members) {
  // The json constructor would leave the value unmarked, so it starts from Relayed and gets its
  // data afterwards.
  MethodValue value{Relayed{}};
  value.data_ = std::move(members);
  return value;
}

MethodValue MethodValue::with_journal(nlohmann::json data, nlohmann::json journal_data) {
  MethodValue value(std::move(data));
  value.journal_data_ = std::move(journal_data);
  return value;
}

RoutedReply routed_reply(const core::Uuid& id, MethodValue value) {
  const bool relayed = value.relayed();
  auto journal_data = value.take_journal_data();
  // The client's reply and the journal copy share this shape: {"id": 7} becomes {"code": 1,
  // "data": {"id": 7}}.
  const auto wrap = [](nlohmann::json data) {
    nlohmann::json result = nlohmann::json::object();
    result["code"] = 1;
    result["data"] = std::move(data);
    return result;
  };
  RoutedReply reply{jsonrpc::JsonRpcResponse::success(id, wrap(std::move(value).data()))};
  reply.relayed = relayed;
  // Without a separate journal copy, journal_text is left as the reply was built.
  if (journal_data) reply.journal_text = jsonrpc::JsonRpcResponse::success(id, wrap(std::move(*journal_data))).to_json_text();
  return reply;
}

// Without a row the method name is a view into `request`, and the log target is empty.
RouteContext::RouteContext(const jsonrpc::JsonRpcRequest& request, const AuthenticatedCaller& caller,
                           const auth::CallerGrants& grants, const amqp::MessageHeaders& message_context,
                           const std::optional<std::string>& reply_to, services::Services& services, RouteScope scope)
    : request(request),
      caller(caller),
      grants(grants),
      message_context(message_context),
      reply_to(reply_to),
      deadline(scope.deadline),
      db(services.postgres, scope.deadline),
      method_(scope.row ? scope.row->name : std::string_view(request.method)),
      log_target_(scope.row ? scope.row->log_target : std::string_view()),
      services_(services),
      stores_(scope.stores),
      router_(scope.router),
      undo_(services.tasks) {}

namespace {

// Hands the steps over unless the handler and its undo ran to their end.
class Abandoned {
 public:
  explicit Abandoned(UndoStack& steps) : steps_(&steps) {}
  Abandoned(const Abandoned&) = delete;
  Abandoned& operator=(const Abandoned&) = delete;
  ~Abandoned() {
    // Reached when the coroutine is destroyed while suspended or an exception leaves it, as both
    // skip settled(). A destructor cannot await the steps, so it passes them on.
    if (steps_ != nullptr) steps_->hand_over();
  }
  void settled() noexcept { steps_ = nullptr; }

 private:
  UndoStack* steps_;
};

}  // namespace

boost::asio::awaitable<MethodResult> run_settled(RouteContext& ctx, boost::asio::awaitable<MethodResult> handler) {
  // Stands before the first co_await, so that a handler dropped at any suspension is covered.
  Abandoned abandoned(ctx.undo_);
  MethodResult outcome = co_await std::move(handler);
  if (outcome) {
    ctx.undo_.forget();
  } else {
    co_await ctx.undo_.run();
  }
  // Disarmed only after the undo has finished: an undo cut short at a suspension still ends in
  // hand_over().
  abandoned.settled();
  co_return outcome;
}

boost::asio::awaitable<Result<RoutedReply, error::DispatcherError>> RouteContext::route_nested(
    const jsonrpc::JsonRpcRequest& request, const amqp::MessageHeaders& message_context,
    const AuthenticatedCaller& caller) {
  if (router_.road == nullptr)
    co_return unexpected(error::DispatcherError::InternalError("no router for a nested request"));
  // The road takes reply_to by reference, and a static stays valid for the whole nested run.
  static const std::optional<std::string> kNoReplyTo;
  // The scope's row and router stay unset here, for the router to fill.
  co_return co_await router_.road(router_.table, request, message_context, caller, services_, kNoReplyTo, nullptr,
                                  RouteScope{.deadline = deadline, .stores = stores_});
}

Result<RequestDb, error::DispatcherError> RouteContext::security_db() const {
  if (!services_.security_postgres.is_open())
    return unexpected(error::DispatcherError::DatabaseError("Security PostgreSQL pool not initialized"));
  return RequestDb(services_.security_postgres, deadline);
}

// The pointer is borrowed; the services context keeps its own handle.
security_log::SecurityLog* RouteContext::security_log() const { return services_.security_log.get(); }
std::shared_ptr<core::runtime::BlockingPool> RouteContext::file_pool() const { return services_.blocking.files; }
const export_fs::ExportFs& RouteContext::export_area() const { return services_.export_area; }
const config::Config& RouteContext::config() const { return services_.config; }
const core::types::ClusterOptions& RouteContext::cluster_options() const { return services_.cluster_options; }
Result<void, error::DispatcherError> require_unrestricted(const RouteContext& ctx) {
  if (ctx.grants.is_global) return {};
  // The uid goes to the log alone: the AccessDenied error is built without it.
  NLOG_ERROR(ctx.log_target(), "{}: access denied for uid={}", ctx.method(), ctx.caller.uid);
  return unexpected(error::DispatcherError(error::AccessDenied{}));
}

Result<void, error::DispatcherError> require_unrestricted(const RouteContext& ctx, error::DispatcherError refusal) {
  // The caller builds `refusal` before the check, and it is dropped when the grant is global.
  if (ctx.grants.is_global) return {};
  return unexpected(std::move(refusal));
}

}  // namespace ndd::frame
