/*
 * Asks the security log to start a verification run and answers with the run's plan, or with a
 * zeroed plan when there is nothing to run. The handler only starts the run and translates the
 * outcome; the caller's uid goes along to the start.
 */
#include "methods/security/security_event_log_verify.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "security_log/security_log.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_log_verify";
}

boost::asio::awaitable<frame::MethodResult> security_event_log_verify(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "security-event-log-verify: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The pool is not used further down; asking for it makes the call fail early when the security
  // database can't be had, before the log is touched.
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  if (!ctx.security_log())
    co_return std::unexpected(error::DispatcherError::InternalError("security event log not started"));

  auto started = co_await ctx.security_log()->start_verification(ctx.caller.uid, std::nullopt);
  if (!started) {
    // Only this error keeps its own kind, so a client can tell an open run from a failed start.
    if (started.error().kind() == error::SecurityLogError::Kind::VerificationAlreadyRunning)
      co_return std::unexpected(std::move(started.error()));
    // The start's own database steps are masked for the client.
    co_return std::unexpected(error::DispatcherError::DatabaseError(started.error().to_string()));
  }
  nlohmann::json out = nlohmann::json::object();
  // A start can succeed without a run, which has to be answered before **started is read. The keys
  // are the same as in the normal answer.
  if (!*started) {
    out["chunk_size"] = 0;
    out["num_workers"] = 0;
    out["status"] = 3;
    out["total_records"] = 0;
    out["verification_id"] = nullptr;
    co_return out;
  }
  const auto& row = **started;
  out["chunk_size"] = row.chunk_size;
  out["num_workers"] = row.num_workers;
  out["status"] = 2;
  out["total_records"] = row.total_records;
  out["verification_id"] = row.id;
  co_return out;
}

const frame::RouteRow kSecurityEventLogVerifyRoute = frame::route<&security_event_log_verify>("security-event-log-verify", kLogTarget);

}  // namespace ndd::methods::security
