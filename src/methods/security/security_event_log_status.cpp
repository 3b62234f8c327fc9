/*
 * Reports how far one verification run of the log has come. The stored row, named or latest,
 * supplies most of the answer. While that row is marked as running, the progress is taken from the
 * worker slots in memory instead, provided they belong to the same run. The run and its workers
 * share one percentage helper.
 */
#include "methods/security/security_event_log_status.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "methods/security/area.hpp"
#include "security_log/security_log.hpp"
#include "db/entities/security/settings.hpp"
#include "frame/caller.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_log_status";
namespace ent = db::entities::security;

// Rounds down, not towards zero: 1.9 s gives 1 and -0.5 s gives -1.
std::int64_t unix_seconds(db::entities::Timestamp ts) {
  return std::chrono::floor<std::chrono::seconds>(ts).time_since_epoch().count();
}

// 50 of 200 gives 25.0. A total of zero gives 0.0 instead of a division by zero; the result is
// neither rounded nor capped.
double percent(std::int64_t done, std::int64_t total) {
  return total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
}
}  // namespace

boost::asio::awaitable<frame::MethodResult> security_event_log_status(frame::RouteContext& ctx,
                                                                           SecurityEventLogStatusParams params) {
  NLOG_DEBUG(kLogTarget, "security-event-log-status: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto found = co_await pool->with_connection([&](db::Tx& tx) {
    return params.verification_id ? ent::fetch_chain_verification(tx, *params.verification_id)
                                  : ent::fetch_latest_verification(tx);
  });
  if (!found) co_return std::unexpected(frame::area_db_error(kArea, "security-event-log-status", found.error()));
  if (!*found) co_return nlohmann::json{{"status", 1}};
  const auto& row = **found;

  // The live table, only while the row is running and only when it is this run's.
  std::shared_ptr<const security_log::CurrentVerification> live;
  if (row.status == ent::kVerificationRunning && ctx.security_log()) {
    // The shared pointer keeps the slots valid through the loops below, even if the log lets go of
    // the run meanwhile. A run with another id is dropped, and from then on counts as no live
    // data.
    live = ctx.security_log()->current_verification();
    if (live && live->id != row.id) live.reset();
  }
  std::int64_t checked = row.checked_records;
  if (row.status == ent::kVerificationRunning) {
    // The stored count is set aside for a running row: slots at 300 and 200 give 500, and without
    // live slots the answer is 0. The slots are read one by one, so the sum need not match a
    // single moment.
    checked = 0;
    if (live)
      for (const auto& slot : live->slots) checked += slot->checked_records.load();
  }

  nlohmann::json out = nlohmann::json::object();
  out["broken_id"] = row.broken_id ? nlohmann::json(*row.broken_id) : nlohmann::json(nullptr);
  out["checked_records"] = checked;
  out["chunk_size"] = row.chunk_size;
  out["completed_ts"] = row.completed_at ? nlohmann::json(unix_seconds(*row.completed_at)) : nlohmann::json(nullptr);
  out["initiator"] = row.initiator ? nlohmann::json(*row.initiator) : nlohmann::json(nullptr);
  out["num_workers"] = row.num_workers;
  out["progress_pct"] = percent(checked, row.total_records);
  out["started_ts"] = unix_seconds(row.started_at);
  out["status"] = row.status;
  out["total_records"] = row.total_records;
  out["verification_id"] = row.id;
  // Since live is set only for a running row, asking for details of a finished run leaves the
  // workers key out altogether.
  if (params.details.value_or(false) && live) {
    nlohmann::json workers = nlohmann::json::array();
    for (const auto& slot : live->slots) {
      const std::int64_t records = slot->total_records.load();
      // Loaded anew after the sum above, so the workers together may show more than
      // checked_records in the same answer.
      const std::int64_t done = slot->checked_records.load();
      nlohmann::json w = nlohmann::json::object();
      w["checked_records"] = done;
      w["id"] = slot->index;
      w["id_from"] = slot->id_from;
      w["id_to"] = slot->id_to;
      w["progress_pct"] = percent(done, records);
      w["records"] = records;
      w["status"] = static_cast<std::int16_t>(slot->current_state());
      workers.push_back(std::move(w));
    }
    out["workers"] = std::move(workers);
  }
  co_return out;
}

const frame::RouteRow kSecurityEventLogStatusRoute = frame::route<&security_event_log_status>("security-event-log-status", kLogTarget);

}  // namespace ndd::methods::security
