/*
 * Builds the JSON description of an account row and clears expired locks ahead of a read. The two
 * functions share no state; a caller that wants current lock fields awaits the clearing first and
 * then loads the row.
 */
#include "methods/user/user_info.hpp"

#include <chrono>
#include <optional>

#include "db/pool.hpp"
#include "frame/route_context.hpp"
#include "methods/user/unix_time.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

// An empty string stays an empty string; only an absent value becomes null.
nlohmann::json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json user_info(const db::entities::user::ManagementAnUserRow& row) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = row.id;
  out["name"] = text_or_null(row.name);
  out["fullname"] = text_or_null(row.fullname);
  out["created"] = unix_seconds(row.created);
  out["modified"] = unix_seconds_or_null(row.modified);
  out["failed_login_attempts"] = row.failed_login_attempts;
  out["first_failed_at"] = unix_seconds_or_null(row.first_failed_at);
  out["locked_until"] = unix_seconds_or_null(row.locked_until);
  out["must_change_password"] = row.must_change_password;
  return out;
}

boost::asio::awaitable<void> reset_expired_locks(frame::RouteContext& ctx) {
  const db::entities::Timestamp now = db::entities::utc_now();
  auto reset = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::user::reset_expired_locks(tx, now); });
  // The error is consumed here and the coroutine returns nothing, so callers cannot tell that
  // clearing failed. Log target and method name come from the context because several methods use
  // this.
  if (!reset)
    NLOG_WARN(ctx.log_target(), "{}: failed to reset expired locks: {}", ctx.method(), reset.error().text());
}

}  // namespace ndd::methods::user
