// The login on the authentication queue: the credentials checked against the user table and
// the stored bcrypt hash, the brute-force protection applied, and a session (or, for a user who
// must change his password, a five-minute temporary token) issued. Every outcome is recorded in
// the authentication event log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/lockout.hpp"
#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::auth {

struct LoginOutcome {
  std::int32_t uid = 0;
  // The session cookie (96 hex digits), or the temporary token ("tmp:" and 96 hex digits).
  std::string cookie;
  bool must_change_password = false;
  bool has_admin_rights = false;  // the user holds role 1
};

struct LoginDeps {
  db::PgPool pool;  // the main database
  // Where the bcrypt comparisons run, off the event loop.
  std::shared_ptr<core::runtime::BlockingPool> hashing;
  SecurityEventSink emit;  // auth.account_locked
  AuthClock clock = system_now;
};

// The kind of every event the login records.
inline constexpr std::int32_t kLoginEventType = 1;

// Appends one row to the authentication event log at `now`: the user name, the virtual host, the
// address (stored only when it reads as an IP address), the request id, the flag and the payload.
boost::asio::awaitable<Result<void, error::DispatcherError>> log_auth_event(
    db::PgPool& pool, std::string_view user_name, const std::optional<std::string>& vhost,
    const std::optional<std::string>& remote_ip, const std::optional<core::Uuid>& request_id, bool success,
    nlohmann::json payload, Timestamp now);

// One login. Failures: AuthError AuthenticationFailure (unknown or inactive user: one bcrypt
// comparison all the same), AuthenticationFailureWithDetails, AccountLocked, AccountLockedUntil;
// DatabaseError. The password never reaches a log line or a stored row.
boost::asio::awaitable<Result<LoginOutcome, error::DispatcherError>> login(
    const LoginDeps& deps, std::string user_name, std::string password, std::optional<std::string> vhost,
    std::optional<std::string> remote, std::optional<core::Uuid> request_id);

}  // namespace ndd::auth
