/*
 * Turns the status rows of the security database into two JSON maps from code to name, sorted by
 * id range. The pool is asked for first and the rows are read through one of its connections; a
 * failure at either step ends the call before a map is built.
 */
#include "methods/security/security_verification_statuses.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/security/settings.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/security/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::security::security_verification_statuses";
}

boost::asio::awaitable<frame::MethodResult> security_verification_statuses(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "security-verification-statuses: uid={}", ctx.caller.uid);
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto rows = co_await pool->with_connection(
      [](db::Tx& tx) { return db::entities::security::fetch_verification_statuses(tx); });
  if (!rows) co_return std::unexpected(frame::area_db_error(kArea, "security-verification-statuses", rows.error()));

  // Both maps start as objects, so one that no row falls into is sent as {} and not as null.
  nlohmann::json verification = nlohmann::json::object();
  nlohmann::json worker = nlohmann::json::object();
  for (const auto& row : *rows) {
    const std::string key = std::to_string(row.id);
    // The two tests are independent because the ranges overlap: id 1 goes to verification alone, 3
    // to both maps, 6 to worker alone and 8 to neither.
    if (row.id >= kRunStatusMin && row.id <= kRunStatusMax) verification[key] = row.name;
    if (row.id >= kWorkerStatusMin && row.id <= kWorkerStatusMax) worker[key] = row.name;
  }
  nlohmann::json out = nlohmann::json::object();
  out["verification"] = std::move(verification);
  out["worker"] = std::move(worker);
  co_return out;
}

const frame::RouteRow kSecurityVerificationStatusesRoute = frame::route<&security_verification_statuses>("security-verification-statuses", kLogTarget);

}  // namespace ndd::methods::security
