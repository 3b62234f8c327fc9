/*
 * Counts failed logins per user, locks the account at the maximum and clears the state again. A
 * login first passes check_lock_before_verify; after the password comparison it goes to
 * register_failed_attempt or reset_failed_attempts. The user row handed in by the caller may be
 * out of date, so each write goes through locked_read, which takes the user's advisory lock and
 * reads the row again within the same transaction. lock_refusal is the shared test for a running
 * lock, used both before the password is read and again under the lock.
 */
#include "auth/lockout.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/tokens.hpp"
#include "nivaro_observability/log.hpp"
#include "core/security/emit.hpp"

namespace ndd::auth {

namespace user = db::entities::user;
using db::DbError;
using db::Tx;
using error::AuthError;
using error::DispatcherError;

namespace {

// PostgreSQL releases this lock by itself at commit or rollback, so there is no unlock call. The
// key is the bare uid, so other code in the same database that takes an advisory lock on the same
// bigint would wait on it too.
constexpr std::string_view kLockUser = "SELECT pg_advisory_xact_lock($1::bigint)";

Result<void, DbError> lock_user(Tx& tx, std::int32_t uid) {
  auto r = tx.exec(kLockUser, std::int64_t{uid});
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

std::int64_t unix_seconds(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The three fields are cleared together: with first_failed_at empty, the next failure starts a new
// window at attempt 1, and no ended lock stays behind.
user::AnUserChanges cleared_counters() {
  user::AnUserChanges c;
  c.failed_login_attempts = 0;
  c.first_failed_at = std::optional<Timestamp>();
  c.locked_until = std::optional<Timestamp>();
  return c;
}

// The user under its lock: the active row read afresh, or none.
Result<std::optional<UserRow>, DbError> locked_read(Tx& tx, std::int32_t uid) {
  // The lock has to come before the read. The other way round, two failing logins could both read
  // a count of 2 and both write 3, losing one failure.
  if (auto l = lock_user(tx, uid); !l) return unexpected(std::move(l.error()));
  return user::find_user_by_id(tx, uid, true);
}

}  // namespace

// PostgreSQL timestamps keep microseconds, so finer clock ticks are cut off here and a stored time
// compares equal to the one held in memory.
Timestamp system_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::optional<AuthError> lock_refusal(const LockoutSettings& settings, const UserRow& user, Timestamp now) {
  // A lock that ends exactly at `now` has ended.
  if (!user.locked_until || *user.locked_until <= now) return std::nullopt;
  if (settings.lockout_duration_minutes == 0) return AuthError::AccountLocked();
  // The cast drops the fraction: 14 min 59 s gives 14, and 30 s gives 0, which is raised to 1
  // below.
  const auto left = std::chrono::duration_cast<std::chrono::minutes>(*user.locked_until - now).count();
  return AuthError::AccountLockedUntil(std::max<std::int64_t>(left, 1), unix_seconds(*user.locked_until));
}

namespace {
std::int64_t remaining_minutes(const UserRow& user, Timestamp now) {
  // Reads locked_until without a check, so call this only after lock_refusal has returned a
  // refusal for the same row and time.
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::minutes>(*user.locked_until - now).count(), 1);
}
}  // namespace

// The pool, settings and user are held by reference across suspensions, so the caller must keep
// them alive until the awaitable completes.
boost::asio::awaitable<Result<std::optional<AuthError>, DispatcherError>> check_lock_before_verify(
    db::PgPool& pool, const std::optional<LockoutSettings>& settings, const UserRow& user, std::string_view user_name,
    Timestamp now) {
  using Out = Result<std::optional<AuthError>, DispatcherError>;
  if (!settings) {
    NLOG_WARN(kLogTarget, "auth_security_settings not found, skipping brute-force checks");
    co_return Out(std::nullopt);
  }
  // lock_refusal returns none both for an ended lock and for no lock at all. Without this return,
  // a user who was never locked would go on to the reset below.
  if (!user.locked_until) co_return Out(std::nullopt);
  if (auto refusal = lock_refusal(*settings, user, now)) {
    if (settings->lockout_duration_minutes != 0) {
      NLOG_WARN(kLogTarget, "auth: locked account login attempt: user={}, uid={}, remaining_min={}", user_name,
                user.id, remaining_minutes(user, now));
    } else {
      NLOG_WARN(kLogTarget, "auth: permanently locked account login attempt: user={}, uid={}", user_name, user.id);
    }
    co_return Out(std::move(refusal));
  }
  NLOG_INFO(kLogTarget, "auth: lock expired, auto-resetting: user={}, uid={}", user_name, user.id);
  auto reset = co_await pool.tx([&](Tx& tx) -> Result<bool, DbError> {
    auto fresh = locked_read(tx, user.id);
    if (!fresh) return unexpected(std::move(fresh.error()));
    // A concurrent login may have locked the account again meanwhile; that lock stands.
    if (!*fresh || !(*fresh)->locked_until || *(*fresh)->locked_until > now) return false;
    auto done = user::update_user(tx, user.id, cleared_counters());
    if (!done) return unexpected(std::move(done.error()));
    return true;
  });
  // Only a failed transaction stops the login here; whether the row was changed makes no
  // difference.
  if (!reset) co_return unexpected(DispatcherError::DatabaseError(reset.error().text()));
  co_return Out(std::nullopt);
}

boost::asio::awaitable<Result<AuthError, DispatcherError>> register_failed_attempt(
    db::PgPool& pool, const LockoutSettings& settings, std::int32_t uid, std::string_view user_name,
    std::string_view remote_ip, const SecurityEventSink& emit, const AuthClock& clock) {
  // What the transaction hands to the code after the commit, where the event is sent and the
  // answer is built.
  struct Counted {
    std::optional<AuthError> refusal;  // a concurrent login locked the account first
    std::int32_t attempts = 0;
    Timestamp first_failed_at{};
    bool locked = false;
  };
  auto counted = co_await pool.tx([&](Tx& tx) -> Result<Counted, DbError> {
    auto fresh = locked_read(tx, uid);
    if (!fresh) return unexpected(std::move(fresh.error()));
    // locked_read sees only active users, so an account deactivated since the login began ends
    // here too, as a database error.
    if (!*fresh) return unexpected(DbError::record_not_found(fmt::format("management.an_user id={}", uid)));
    const UserRow& row = **fresh;
    // Read once the lock is held, so time spent waiting for another login does not make the window
    // test or the lock's end start from an old time.
    const Timestamp now = clock();
    if (auto refusal = lock_refusal(settings, row, now)) {
      if (settings.lockout_duration_minutes != 0) {
        NLOG_WARN(kLogTarget, "auth: locked account login attempt (concurrent): user={}, uid={}, remaining_min={}",
                  user_name, uid, remaining_minutes(row, now));
      } else {
        NLOG_WARN(kLogTarget, "auth: permanently locked account login attempt (concurrent): user={}, uid={}",
                  user_name, uid);
      }
      // Nothing is written on this path: the attempt is not counted and the running lock is not
      // extended.
      return Counted{std::move(refusal)};
    }
    Counted c;
    const auto window = std::chrono::minutes(settings.failed_attempts_window_minutes);
    // The window is fixed at the first failure and does not slide. With 15 minutes, failures at
    // 10:00 and 10:10 count 1 and 2, one at 10:15 exactly still counts 3, and one at 10:16 starts
    // again at 1.
    if (row.first_failed_at && now - *row.first_failed_at <= window) {
      c.attempts = row.failed_login_attempts + 1;
      c.first_failed_at = *row.first_failed_at;
    } else {
      c.attempts = 1;
      c.first_failed_at = now;
    }
    user::AnUserChanges changes;
    changes.failed_login_attempts = c.attempts;
    changes.first_failed_at = std::optional<Timestamp>(c.first_failed_at);
    // With a maximum of 5, the fourth failure is only counted and the fifth locks. A count already
    // above a maximum that was lowered since also locks.
    if (c.attempts < settings.max_failed_attempts) {
      NLOG_DEBUG(kLogTarget, "auth: failed attempt {}/{} for user={}, uid={}", c.attempts,
                 settings.max_failed_attempts, user_name, uid);
    } else {
      c.locked = true;
      if (settings.lockout_duration_minutes != 0) {
        changes.locked_until = std::optional<Timestamp>(now + std::chrono::minutes(settings.lockout_duration_minutes));
        NLOG_WARN(kLogTarget, "auth: account locked for {} min after {} failed attempts: user={}, uid={}",
                  settings.lockout_duration_minutes, c.attempts, user_name, uid);
      } else {
        // A permanent lock is stored as a distant end time, so the comparison in lock_refusal
        // handles both kinds without a separate flag.
        changes.locked_until = std::optional<Timestamp>(now + kPermanentLock);
        NLOG_WARN(kLogTarget, "auth: account permanently locked after {} failed attempts: user={}, uid={}",
                  c.attempts, user_name, uid);
      }
    }
    auto done = user::update_user(tx, uid, changes);
    if (!done) return unexpected(std::move(done.error()));
    return c;
  });
  if (!counted) co_return unexpected(DispatcherError::DatabaseError(counted.error().text()));
  if (counted->refusal) co_return std::move(*counted->refusal);
  if (counted->locked) {
    // Only once the lock is committed: a rolled-back lock reports nothing.
    core::security::SecurityEvent event;
    event.event_type = core::security::SecurityEventType::AuthAccountLocked;
    event.result = "success";
    event.user_id = uid;
    event.username = std::string(user_name);
    event.object_type = "user";
    event.object_id = std::to_string(uid);
    event.object_name = std::string(user_name);
    // An empty remote_ip means no address is known, and the event's field then stays unset.
    if (!remote_ip.empty()) event.remote_ip = std::string(remote_ip);
    event.details = nlohmann::json{{"reason", "brute_force_protection"}};
    core::security::emit_or_report(emit, std::move(event), kLogTarget);
  }
  // The attempt that sets the lock gets this answer too, for example 5 of 5; the lock's own
  // refusal is first seen by the next login.
  co_return AuthError::AuthenticationFailureWithDetails(counted->attempts, settings.max_failed_attempts,
                                                        unix_seconds(counted->first_failed_at));
}

boost::asio::awaitable<Result<bool, DispatcherError>> reset_failed_attempts(db::PgPool& pool, std::int32_t uid,
                                                                           Timestamp now) {
  auto reset = co_await pool.tx([&](Tx& tx) -> Result<bool, DbError> {
    auto fresh = locked_read(tx, uid);
    if (!fresh) return unexpected(std::move(fresh.error()));
    // The caller decided to reset from an earlier read. Another login may have cleared the
    // counters since, and then there is nothing to write.
    if (!*fresh || (*fresh)->failed_login_attempts == 0) return false;
    if ((*fresh)->locked_until && *(*fresh)->locked_until > now) return false;
    auto done = user::update_user(tx, uid, cleared_counters());
    if (!done) return unexpected(std::move(done.error()));
    return true;
  });
  if (!reset) co_return unexpected(DispatcherError::DatabaseError(reset.error().text()));
  co_return *reset;
}

}  // namespace ndd::auth
