/*
 * Builds the answer in one pass over the profile rows, filing each under its OS type. The caller's
 * granted vDCs go into the query, so no row is filtered out here; without rows the answer is an
 * empty object.
 */
#include "methods/vm/vm_profiles.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vm/profiles.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_profiles";

// A missing column becomes an explicit null, so each profile has the same keys.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_profiles(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "vm-profiles: uid={}", ctx.caller.uid);
  const auto vdcs = auth::granted_vdc_ids(ctx.grants);
  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::ProfilesDbError>,
      [&](db::Tx& tx) { return db::entities::vm::fetch_vm_profiles(tx, vdcs); }, frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    // operator[] adds a null member for a key not met before, and the next line takes that null as
    // the sign to create the entry. A second row of type 3 finds the object and only appends its
    // profile, so the rows need not arrive grouped by type.
    auto& type = out[std::to_string(row.type_id)];
    if (type.is_null()) type = {{"id", row.type_id}, {"name", row.type_name}, {"profiles", nlohmann::json::array()}};
    type["profiles"].push_back({{"description", or_null(row.description)},
                                {"id", row.profile_id.to_string()},
                                {"min_size", or_null(row.min_size)},
                                {"name", row.profile_name}});
  }
  co_return out;
}

const frame::RouteRow kVmProfilesRoute = frame::route<&vm_profiles>("vm-profiles", kLogTarget);

}  // namespace ndd::methods::vm
