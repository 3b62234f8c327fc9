/*
 * Answers the request from one database read and renders the rows as JSON. The uid and the global
 * grant flag go from the route context into the query, and the rows are not filtered again
 * afterwards. One row renderer serves both reply layouts, so an array element and a keyed entry
 * have the same members. A failed read is logged and ends the request with the list's own database
 * error.
 */
#include "methods/vdc/vdc_list.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "auth/grants.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_list";

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  // JSON has no NaN or infinity. nlohmann would hold such a value as a float and print null only
  // on dump, so it becomes null here already; 0.5 passes unchanged.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*v)) return nullptr;
  }
  return *v;
}

// An empty optional keeps its key with a null value, so each row carries the same set of keys.
nlohmann::json row_json(const db::entities::vdc::VdcListRow& r) {
  return {{"id", r.id},
          {"name", opt(r.name)},
          {"description", opt(r.description)},
          {"role_id", r.role_id},
          {"role_name", r.role_name},
          {"quota_ram_gb", opt(r.quota_ram_gb)},
          {"quota_space_gb", opt(r.quota_space_gb)},
          {"quota_cpu_ghz", opt(r.quota_cpu_ghz)},
          {"quota_cpu_cores", opt(r.quota_cpu_cores)},
          {"quota_space_snapshots", opt(r.quota_space_snapshots)},
          {"quota_oversubscription_rate_space_gb", opt(r.quota_oversubscription_rate_space_gb)},
          {"quota_oversubscription_rate_ram", opt(r.quota_oversubscription_rate_ram)},
          {"quota_oversubscription_rate_cpu_cores", opt(r.quota_oversubscription_rate_cpu_cores)},
          {"quota_oversubscription_rate_cpu_ghz", opt(r.quota_oversubscription_rate_cpu_ghz)},
          {"quota_oversubscription_rate_space_snapshots", opt(r.quota_oversubscription_rate_space_snapshots)},
          {"created", r.created},
          {"modified", r.modified},
          {"vms_total", r.vms_total},
          {"vms_running", r.vms_running},
          {"ram_usage", r.ram_usage},
          {"ram_quota_usage", opt(r.ram_quota_usage)},
          {"cpu_running", r.cpu_running},
          {"cpu_cores_quota_usage", opt(r.cpu_cores_quota_usage)},
          {"space_gb_used", r.space_gb_used},
          {"space_quota_usage", opt(r.space_quota_usage)}};
}
}  // namespace

boost::asio::awaitable<frame::MethodResult> vdc_list(frame::RouteContext& ctx, VdcListParams params) {
  NLOG_DEBUG(kLogTarget, "vdc-list: uid={}", ctx.caller.uid);
  if (params.objective) NLOG_DEBUG(kLogTarget, "vdc-list: Using objective model");
  // The query lambda captures both locals by reference; they live in the coroutine frame and so
  // outlast the suspended read.
  const std::int32_t uid = ctx.caller.uid;
  const bool global = ctx.grants.is_global;
  auto rows = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-list: DB error: {}", e.text());
        return error::VdcError::ListDbError(e.text());
      },
      [&](db::Tx& tx) { return db::entities::vdc::fetch_user_vdc_list(tx, uid, global); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  if (!params.objective) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : *rows) out.push_back(row_json(r));
    co_return out;
  }
  nlohmann::json out = nlohmann::json::object();
  // Ids become decimal string keys, 7 under "7". The default nlohmann object sorts keys as text,
  // so "10" comes before "2" and the row order of the query survives only in the array.
  for (const auto& r : *rows) out[std::to_string(r.id)] = row_json(r);
  co_return out;
}

const frame::RouteRow kVdcListRoute = frame::route<&vdc_list>("vdc-list", kLogTarget);

}  // namespace ndd::methods::vdc
