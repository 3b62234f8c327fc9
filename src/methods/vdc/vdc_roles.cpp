/*
 * Turns the flat user and role rows of one vDC into an object that maps a user id to an array of
 * role ids. The id is range-checked by validate, then vdc_roles refuses callers without global
 * grants before it touches the database. A failed read is logged and returned as RolesDbError.
 */
#include "methods/vdc/vdc_roles.hpp"

#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_roles";
}

std::optional<std::string> VdcRolesParams::validate() const {
  if (id < 0) return params::range_failure("id", 0, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vdc_roles(frame::RouteContext& ctx, VdcRolesParams params) {
  NLOG_DEBUG(kLogTarget, "vdc-roles: uid={}", ctx.caller.uid);
  if (!ctx.grants.is_global) co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  NLOG_DEBUG(kLogTarget, "vdc-roles: vdc_id={}", params.id);
  auto rows = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-roles: failed to fetch assignments: {}", e.text());
        return error::VdcError::RolesDbError(e.text());
      },
      [&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_role_holders(tx, params.id); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& r : *rows) {
    // Indexing creates a null entry for a user met for the first time, which then becomes an
    // array. Rows (7,1), (7,3), (9,1) give {"7":[1,3],"9":[1]}; no rows give {}.
    auto& roles = out[std::to_string(r.user_id)];
    if (roles.is_null()) roles = nlohmann::json::array();
    roles.push_back(r.role_id);
  }
  co_return out;
}

const frame::RouteRow kVdcRolesRoute = frame::route<&vdc_roles>("vdc-roles", kLogTarget);

}  // namespace ndd::methods::vdc
