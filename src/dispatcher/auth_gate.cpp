/*
 * Turns the session cookie in a request into an authenticated caller, or into a refusal that is
 * answered, logged or handed back to the consumer. authenticate_request drives the checks: a
 * temporary token is settled by validate_temp_token alone, while everything else passes
 * check_session and then check_endpoint, which needs the uid the session yielded. Checks that read
 * the database run in a pool transaction of their own, and they report failure as a
 * DispatcherError without replying. What becomes of that error is decided in one place, the refuse
 * lambda.
 */
#include "dispatcher/auth_gate.hpp"

#include "core/auth/gate.hpp"
#include "db/pool.hpp"
#include "dispatcher/consumer_loops.hpp"
#include "dispatcher/message_context.hpp"
#include "dispatcher/reply.hpp"
#include "dispatcher/request_core.hpp"
#include "error/auth.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "request/helpers.hpp"
#include "services/services.hpp"

namespace ndd::dispatcher {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher";
using error::AuthError;
using error::DispatcherError;
// A permanent lock is set some hundred years ahead; anything beyond a year is reported as one.
constexpr auto kPermanentLockHorizon = std::chrono::days(365);

// Floored because db::Timestamp holds microseconds while the system clock may tick finer; rounding
// down keeps the result from running ahead of the clock.
db::Timestamp now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

DispatcherError db_error(const db::DbError& e) { return DispatcherError::DatabaseError(e.text()); }

// The user id a user-set-password request names, when it names one.
std::optional<std::int64_t> target_user_id(const std::optional<nlohmann::json>& params) {
  if (!params) return std::nullopt;
  const nlohmann::json* id = nullptr;
  if (params->is_object()) {
    auto it = params->find("id");
    if (it != params->end()) id = &*it;
  } else if (params->is_array() && !params->empty()) {
    // Positional parameters carry the id first: [42, "x"] names user 42.
    id = &(*params)[0];
  }
  if (!id) return std::nullopt;
  if (id->is_number_integer()) return id->get<std::int64_t>();
  if (id->is_string()) {
    try {
      std::size_t used = 0;
      const auto& s = id->get_ref<const std::string&>();
      auto v = std::stoll(s, &used);
      // stoll stops at the first character it can't use, so "42abc" gives 42 with used at 2 of 5
      // and is rejected, while "42" is accepted. Text without a number or beyond 64 bits throws
      // and also ends as no id.
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads params.auth.cookie, testing the type at each level because get would throw on a value that
// is not a string. Positional parameters therefore never yield a cookie. An empty string still
// counts as one.
std::optional<std::string> extract_session_cookie(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  auto auth = params->find("auth");
  if (auth == params->end() || !auth->is_object()) return std::nullopt;
  auto cookie = auth->find("cookie");
  if (cookie == auth->end() || !cookie->is_string()) return std::nullopt;
  return cookie->get<std::string>();
}

boost::asio::awaitable<Result<AuthenticatedCaller, DispatcherError>> validate_temp_token(
    db::PgPool pool, std::string_view cookie, const jsonrpc::JsonRpcRequest& request) {
  using R = Result<AuthenticatedCaller, DispatcherError>;
  // Tested before the transaction, so a method closed to temporary tokens costs no query.
  if (!core::auth::temp_token_allows(request.method))
    co_return R(unexpected(DispatcherError(AuthError::TempTokenMethodNotAllowed())));
  const auto at = now();
  auto found = co_await pool.tx([&](db::Tx& tx) { return core::auth::validate_temp_token(tx, cookie, at); });
  if (!found) co_return R(unexpected(db_error(found.error())));
  // The outer result tells whether the query worked, the inner one whether a token was found, so a
  // database failure is not reported as an expired token.
  if (!*found) co_return R(unexpected(DispatcherError(AuthError::TempTokenExpired())));
  // A temporary token changes its own holder's password, nobody else's.
  if (request.method == "user-set-password") {
    if (auto target = target_user_id(request.params); target && *target != (*found)->uid)
      co_return R(unexpected(DispatcherError(AuthError::TempTokenSelfOnly())));
  }
  AuthenticatedCaller caller;
  caller.temp_token_hash = std::move((*found)->token_hash);
  caller.uid = (*found)->uid;
  co_return caller;
}

boost::asio::awaitable<Result<AuthenticatedCaller, DispatcherError>> check_session(
    db::PgPool pool, const std::optional<std::string>& cookie, std::string_view method, bool internal) {
  using R = Result<AuthenticatedCaller, DispatcherError>;
  // Both conditions are needed: the same method without the internal flag must bring a cookie.
  // This stands ahead of the cookie test because such a request may have none, and it reads
  // nothing from the database.
  if (method == kStatusMapMethod && internal) {
    AuthenticatedCaller caller;
    caller.uid = core::auth::kInternalStatusMapUser;
    co_return caller;
  }
  if (!cookie) co_return R(unexpected(DispatcherError(AuthError::NoSessionToken())));
  // One instant serves both the session lookup and the lock test below, so the two can't disagree
  // about the time.
  const auto at = now();
  // The lookup logs the refusal itself, with the cookie masked.
  // The lookup and the refresh of a live session in one transaction.
  auto found = co_await pool.tx([&](db::Tx& tx) {
    auto session = core::auth::validate_session(tx, *cookie, at);
    if (session && *session) {
      // A failed refresh fails the whole check, even though the session was found. The error is
      // wrapped in the lookup's own type because both returns of the lambda must deduce the same
      // one.
      if (auto touched = core::auth::refresh_session(tx, (*session)->session.id); !touched)
        return decltype(session)(unexpected(std::move(touched.error())));
    }
    return session;
  });
  if (!found) co_return R(unexpected(db_error(found.error())));
  if (!*found) co_return R(unexpected(DispatcherError(AuthError::InvalidAuthToken())));
  const auto& user = *(*found)->user;
  // A lock set after the login ends the sessions of that account too.
  if (user.locked_until && *user.locked_until > at) {
    const auto left = *user.locked_until - at;
    if (left > kPermanentLockHorizon) co_return R(unexpected(DispatcherError(AuthError::AccountLocked())));
    // Rounded up so that the caller is not told to come back too early: 61 seconds left gives 2
    // minutes, 5 seconds gives 1.
    const auto minutes = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::minutes>(left).count());
    const auto until = std::chrono::floor<std::chrono::seconds>(*user.locked_until).time_since_epoch().count();
    co_return R(unexpected(DispatcherError(AuthError::AccountLockedUntil(minutes, until))));
  }
  AuthenticatedCaller caller;
  caller.username = user.name;
  caller.session_cookie = *cookie;
  caller.uid = user.id;
  caller.req_log = user.req_log;
  co_return caller;
}

boost::asio::awaitable<Result<bool, DispatcherError>> check_endpoint(db::PgPool pool, std::int32_t uid,
                                                                  std::string_view vhost, std::string_view remote) {
  using R = Result<bool, DispatcherError>;
  // Always engaged, so a header that was absent reaches the check as an empty string and not as
  // nullopt.
  const std::optional<std::string> given_vhost{std::string(vhost)};
  const std::optional<std::string> given_remote{std::string(remote)};
  auto allowed = co_await pool.tx(
      [&](db::Tx& tx) { return core::auth::check_endpoint(tx, uid, given_vhost, given_remote); });
  if (!allowed) co_return R(unexpected(db_error(allowed.error())));
  co_return *allowed;
}

// Ends in one of three ways: the caller, GateHandled when the refusal has been dealt with here, or
// an error that the consumer must act on.
boost::asio::awaitable<GateOutcome> authenticate_request(RequestCore& core, const jsonrpc::JsonRpcRequest& request,
                                                         const MessageContext& context, std::string_view rpc_id,
                                                         const std::optional<std::string>& reply_to) {
  auto pool = core.services.postgres;
  // Answers a refusal, or only warns when nobody waits for the answer.
  auto refuse = [&](DispatcherError e, std::string_view warning) -> boost::asio::awaitable<GateOutcome> {
    // The database or broker being away is not the client's fault: the first delivery goes back
    // to the broker unanswered (the consumer requeues it once); the redelivery is answered.
    if (!context.redelivered && is_transient_failure(e)) co_return std::move(e);
    if (!reply_to) {
      NLOG_WARN(kTarget, "{}", warning);
      co_return GateHandled{};
    }
    // If the reply can't be published, that failure is returned in place of the refusal, since the
    // client has not been told anything.
    auto sent = co_await publish_error_reply(core, e, *reply_to, rpc_id, request.id);
    if (!sent) co_return std::move(sent.error());
    co_return GateHandled{};
  };

  const auto cookie = extract_session_cookie(request.params);
  if (cookie && core::auth::is_temp_token(*cookie)) {
    auto caller = co_await validate_temp_token(pool, *cookie, request);
    if (caller) co_return std::move(*caller);
    co_return co_await refuse(std::move(caller.error()), "Temp token error without reply_to");
  }

  auto caller = co_await check_session(pool, cookie, request.method, context.headers.internal);
  if (!caller) co_return co_await refuse(std::move(caller.error()), "Auth error without reply_to");

  // Awaited in the same expression on purpose: check_endpoint takes views, and a temporary made by
  // value_or lives only until this full expression ends.
  auto allowed = co_await check_endpoint(pool, caller->uid, context.headers.vhost.value_or(""),
                                         context.headers.remote.value_or(""));
  if (!allowed) co_return co_await refuse(std::move(allowed.error()), "Endpoint check failed without reply_to");
  // False is a completed check that said no, unlike the error above, so it gets its own refusal.
  if (!*allowed)
    co_return co_await refuse(DispatcherError(AuthError::InvalidEndpoint()), "Invalid endpoint without reply_to");
  co_return std::move(*caller);
}

}  // namespace ndd::dispatcher
