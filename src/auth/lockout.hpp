// Brute-force protection of the login: failures of a user are counted within a window, and the
// account is locked (for a while, or for good when the lock duration is 0) once they reach the
// maximum. Every change of a user's counters (an expired lock reset, a failure counted, the reset
// after a correct password) runs under the user's transaction advisory lock, on a fresh read of
// the row, so concurrent logins of one user count each failure once and lock once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/security/security_event.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "error/auth.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::auth {

using LockoutSettings = db::entities::auth_security_settings::ManagementAuthSecuritySettingsRow;
using UserRow = db::entities::user::ManagementAnUserRow;
using db::entities::Timestamp;

// Where security events go: SecurityLog::emit_security_event in the service, a recorder in tests.
using SecurityEventSink = std::function<void(core::security::SecurityEvent)>;
// The current UTC time.
using AuthClock = std::function<Timestamp()>;
Timestamp system_now();

// A permanent lock ends this far after it was set (36500 days).
inline constexpr std::chrono::seconds kPermanentLock{3153600000};

// The refusal of a user whose lock has not ended at `now` (AccountLockedUntil with the whole
// minutes left, at least 1, when the duration setting is not 0; AccountLocked when it is), or
// none. The setting at the time of the refusal decides which.
std::optional<error::AuthError> lock_refusal(const LockoutSettings& settings, const UserRow& user, Timestamp now);

// Before the password is read. Without settings: WARN and go on. A running lock: WARN and its
// refusal. An ended lock: INFO, the counters reset under the user's lock, and go on. The value is
// the refusal, or none to go on.
boost::asio::awaitable<Result<std::optional<error::AuthError>, error::DispatcherError>> check_lock_before_verify(
    db::PgPool& pool, const std::optional<LockoutSettings>& settings, const UserRow& user, std::string_view user_name,
    Timestamp now);

// After a wrong password: counts it under the user's lock and locks the account when the count
// reaches the maximum (emitting auth.account_locked). The error to answer:
// AuthenticationFailureWithDetails, or the lock's refusal when a concurrent login locked the
// account first; DatabaseError when the transaction fails.
boost::asio::awaitable<Result<error::AuthError, error::DispatcherError>> register_failed_attempt(
    db::PgPool& pool, const LockoutSettings& settings, std::int32_t uid, std::string_view user_name,
    std::string_view remote_ip, const SecurityEventSink& emit, const AuthClock& clock);

// After a correct password: clears the counters under the user's lock, unless a concurrent login
// has locked the account meanwhile. Whether they were cleared.
boost::asio::awaitable<Result<bool, error::DispatcherError>> reset_failed_attempts(db::PgPool& pool, std::int32_t uid,
                                                                                  Timestamp now);

}  // namespace ndd::auth
