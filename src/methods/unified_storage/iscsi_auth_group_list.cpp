/*
 * Reads a tenant's confirmed groups and their credential counts, then joins the two in memory by
 * group id. The same items are answered in one of two shapes, an array or an object keyed by id,
 * depending on `objective`. Nothing is written and the controller is not asked.
 */
#include "methods/unified_storage/iscsi_auth_group_list.hpp"

#include "db/pool.hpp"
#include "db/entities/target/auth_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_auth_group_list";
}  // namespace

using error::DispatcherError;
using nlohmann::json;
namespace target = db::entities::target;

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_list(frame::RouteContext& ctx,
                                                                       IscsiAuthGroupListParams params) {
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  NLOG_DEBUG(kLogTarget, "iscsi-auth-group-list: uid={} vdc={}", ctx.caller.uid, params.vdc_id);
  struct Listed {
    std::vector<target::SanAuthGroupRow> groups;
    std::map<std::int32_t, std::int64_t> users;
  };
  auto listed = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Listed, db::DbError> {
        auto groups = target::list_confirmed_auth_groups_by_vdc(tx, params.vdc_id);
        if (!groups) return unexpected(std::move(groups.error()));
        // The ids are collected first so that a single call counts the credentials of the whole
        // list, instead of one call per group.
        std::vector<std::int32_t> ids;
        for (const auto& g : *groups) ids.push_back(g.id);
        auto users = target::count_auth_secrets_by_group(tx, ids);
        if (!users) return unexpected(std::move(users.error()));
        return Listed{std::move(*groups), std::move(*users)};
      },
      frame::TxMode::Connection);
  if (!listed) co_return unexpected(std::move(listed.error()));
  // The test is for null, not for truth: a value of `false` would still select the keyed shape.
  const bool keyed = params.objective && !params.objective->is_null();
  // The shape is fixed before the loop, so a tenant without groups gets `{}` or `[]`, not `null`.
  json out = keyed ? json::object() : json::array();
  for (const auto& g : listed->groups) {
    // A group may have no entry in the counts; it is then reported with 0 users.
    const auto it = listed->users.find(g.id);
    json item{{"id", g.id},
              {"name", g.name ? json(*g.name) : json(nullptr)},
              {"users_count", it == listed->users.end() ? std::int64_t{0} : it->second}};
    // Group 7 is stored under the key "7". Keys sort as text in a JSON object, so "10" comes
    // before "9"; the array form keeps the order of the query.
    if (keyed) out[std::to_string(g.id)] = std::move(item);
    else out.push_back(std::move(item));
  }
  NLOG_INFO(kLogTarget, "iscsi-auth-group-list: rpc_id={} vdc={} groups={}", ctx.request.id.to_string(), params.vdc_id,
            listed->groups.size());
  co_return out;
}

const frame::RouteRow kIscsiAuthGroupListRoute = frame::route<&iscsi_auth_group_list>("iscsi-auth-group-list", kLogTarget);

}  // namespace ndd::methods::unified_storage
