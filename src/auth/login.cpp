/*
 * Runs a password login from user name to credential. The order is: find the active user, check
 * the lock, compare the password, count or clear failures, look up the admin role, then store a
 * session or, when the password must be changed, a temporary token. Each step uses the pool
 * separately, so no connection is held while the password is hashed, and earlier steps stay
 * committed if a later one fails. Refusals are recorded as auth events before they are answered; a
 * success is recorded after its credential is stored.
 */
#include "auth/login.hpp"

#include <utility>

#include "auth/gate.hpp"
#include "auth/network.hpp"
#include "auth/password.hpp"
#include "auth/tokens.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/entities/session/auth_events.hpp"
#include "db/entities/session/sessions.hpp"
#include "db/entities/user/passwords.hpp"
#include "error/auth.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::auth {

namespace session = db::entities::session;
namespace user = db::entities::user;
namespace rbac = db::entities::rbac;
using db::DbError;
using db::Tx;
using error::AuthError;
using error::DispatcherError;

namespace {

constexpr std::int32_t kAdminRole = 1;

DispatcherError database_error(const DbError& e) { return DispatcherError::DatabaseError(e.text()); }

}  // namespace

boost::asio::awaitable<Result<void, DispatcherError>> log_auth_event(
    db::PgPool& pool, std::string_view user_name, const std::optional<std::string>& vhost,
    const std::optional<std::string>& remote_ip, const std::optional<core::Uuid>& request_id, bool success,
    nlohmann::json payload, Timestamp now) {
  session::ManagementAuthEventLogRow row;
  row.ts = now;
  row.id = request_id;
  row.event_type = kLoginEventType;
  row.success = success;
  row.payload = std::move(payload);
  row.vhost = vhost;
  // Text that does not parse as a network address is left out, and the event is still written
  // without a remote.
  if (remote_ip && ParsedNetwork::parse(*remote_ip)) row.remote = *remote_ip;
  row.username = std::string(user_name);
  auto written = co_await pool.tx([&](Tx& tx) { return session::insert_auth_event(tx, row); });
  if (!written) co_return unexpected(database_error(written.error()));
  co_return Result<void, DispatcherError>();
}

boost::asio::awaitable<Result<LoginOutcome, DispatcherError>> login(
    const LoginDeps& deps, std::string user_name, std::string password, std::optional<std::string> vhost,
    std::optional<std::string> remote, std::optional<core::Uuid> request_id) {
  // The pool and the by-value arguments live in the coroutine frame and survive each suspension.
  // `deps` stays a reference, and its hashing, emit and clock are used later, so it must outlive
  // the call.
  db::PgPool pool = deps.pool;
  const auto ip = extract_remote_address(remote.value_or(std::string()));
  const nlohmann::json payload = {{"username", user_name}};
  // Reads the clock on each call, so an event carries the time of its outcome, not that of the
  // login's start. It borrows from this frame, so its awaitable must be awaited within login.
  const auto record = [&](bool success) {
    return log_auth_event(pool, user_name, vhost, ip, request_id, success, payload, deps.clock());
  };
  const auto compare = [&](std::string stored) -> boost::asio::awaitable<bool> {
    // Hashing is deliberately slow, so it runs on its own executor and does not hold up the
    // coroutine's thread. The closure owns `stored` and borrows `password`, which this frame keeps
    // alive while it waits.
    co_return co_await core::runtime::run_blocking(
        *deps.hashing, [&password, stored = std::move(stored)] { return verify_password(password, stored); });
  };

  auto found = co_await pool.with_connection(
      [&](Tx& tx) { return user::find_user_by_name(tx, user_name, /*active_only=*/true); });
  if (!found) co_return unexpected(database_error(found.error()));
  if (!*found) {
    NLOG_ERROR(kLogTarget, "auth attempt using unknown user: {}", user_name);
    // As slow as a wrong password, so the answer's timing does not tell whether the name exists.
    (void)co_await compare(decoy_password_hash());
    // On refusal paths a failed event write replaces the answer: the caller gets the database
    // error in place of the authentication failure.
    if (auto w = co_await record(false); !w) co_return unexpected(std::move(w.error()));
    co_return unexpected(DispatcherError(AuthError::AuthenticationFailure()));
  }
  const user::ManagementAnUserRow account = std::move(**found);

  // Settings that cannot be read fall back to the built-in ones: the checks are never skipped.
  const std::optional<LockoutSettings> settings =
      co_await db::entities::auth_security_settings::load_login_security_settings(pool);
  // Comes before the password is read, so an account refused here gives no hint whether the
  // password was right.
  auto lock = co_await check_lock_before_verify(pool, settings, account, user_name, deps.clock());
  if (!lock) co_return unexpected(std::move(lock.error()));
  if (*lock) {
    if (auto w = co_await record(false); !w) co_return unexpected(std::move(w.error()));
    co_return unexpected(DispatcherError(std::move(**lock)));
  }

  auto stored = co_await pool.with_connection([&](Tx& tx) { return user::find_password(tx, account.id); });
  if (!stored) co_return unexpected(database_error(stored.error()));
  // A missing password row is a wrong password, compared against the decoy all the same.
  const bool verified = co_await compare(*stored ? (*stored)->assword : std::string());
  NLOG_DEBUG(kLogTarget, "UID: {}; auth_result: {}", account.id, verified);

  if (!verified) {
    auto failure = AuthError::AuthenticationFailure();
    if (settings) {
      auto counted = co_await register_failed_attempt(pool, *settings, account.id, user_name, ip.value_or(""),
                                                      deps.emit, deps.clock);
      if (!counted) co_return unexpected(std::move(counted.error()));
      // The plain failure gives way to one carrying the attempt count, or to the lock's refusal if
      // another login locked the account first.
      failure = std::move(*counted);
    }
    if (auto w = co_await record(false); !w) co_return unexpected(std::move(w.error()));
    NLOG_ERROR(kLogTarget, "Bad auth: {} / ***", user_name);
    co_return unexpected(DispatcherError(std::move(failure)));
  }

  // The count comes from the read at the start and only decides whether a reset is worth a
  // transaction; reset_failed_attempts looks at the row again.
  if (account.failed_login_attempts > 0) {
    NLOG_INFO(kLogTarget, "auth: successful login, resetting {} failed attempts: user={}, uid={}",
              account.failed_login_attempts, user_name, account.id);
    auto reset = co_await reset_failed_attempts(pool, account.id, deps.clock());
    if (!reset) co_return unexpected(std::move(reset.error()));
  }

  auto admin = co_await pool.with_connection([&](Tx& tx) { return rbac::find_user_role(tx, account.id, kAdminRole); });
  // A failed lookup reads the same as a missing role: the flag is false and the login goes on.
  const bool has_admin_rights = admin && admin->has_value();

  LoginOutcome outcome{account.id, {}, account.must_change_password, has_admin_rights};
  // One reading serves both issue and expiry, so a temporary token issued at 12:00:00 expires at
  // exactly 12:05:00.
  const Timestamp now = deps.clock();
  if (account.must_change_password) {
    outcome.cookie = std::string(kTempTokenPrefix) + token_hash(new_random_token());
    // The digest covers the whole cookie, prefix included, because validate_temp_token hashes the
    // presented value as it stands.
    const session::NewTempToken row{account.id, token_hash(outcome.cookie), now, now + kTempTokenLifetime};
    auto issued = co_await pool.tx([&](Tx& tx) { return session::insert_temp_token(tx, row); });
    if (!issued) co_return unexpected(database_error(issued.error()));
  } else {
    const std::string token = new_random_token();
    // The client receives the hash of the token, not the token. The gate later applies
    // session_cookie_digest to this cookie, which gives the second digest stored in the row below.
    outcome.cookie = token_hash(token);
    // Only digests are stored: neither the token nor the cookie can be read back from the table.
    const session::NewUserSession row{account.id, session_cookie_digest(token), session_cookie_digest(outcome.cookie),
                                      now};
    auto issued = co_await pool.tx([&](Tx& tx) { return session::insert_session(tx, row); });
    if (!issued) co_return unexpected(database_error(issued.error()));
  }

  // The credential exists now; a lost event record must not turn it into a failed login.
  if (auto w = co_await record(true); !w) {
    NLOG_ERROR(kLogTarget, "auth event of a successful login not recorded: user={}, uid={}: {}", user_name,
               account.id, w.error().to_string());
  }
  co_return outcome;
}

}  // namespace ndd::auth
