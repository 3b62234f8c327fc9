/*
 * Answers from the database alone, without a call to the controller. The group and its credentials
 * are read in one `method_tx` call, and the JSON is built afterwards from those rows. The tenant
 * check on the caller comes first, and a group that belongs to another tenant is then treated as
 * missing.
 */
#include "methods/unified_storage/iscsi_auth_group_get.hpp"

#include "db/pool.hpp"
#include "db/entities/target/auth_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_auth_group_get";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_get(frame::RouteContext& ctx,
                                                                      IscsiAuthGroupGetParams params) {
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  NLOG_DEBUG(kLogTarget, "iscsi-auth-group-get: uid={} vdc={} auth_group={}", ctx.caller.uid, params.vdc_id,
             params.auth_group_id);
  // An empty `group` means unknown; the handler must test it before it reads the other fields.
  struct Found {
    std::optional<target::SanAuthGroupRow> group;
    std::vector<target::SanAuthSecretRow> secrets;
  };
  auto found = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Found, db::DbError> {
        auto group = target::find_confirmed_auth_group(tx, params.auth_group_id);
        if (!group) return unexpected(std::move(group.error()));
        // Returning early also skips the read of the credentials of a group that is not this
        // tenant's.
        if (!*group || (*group)->vdc != params.vdc_id) return Found{};
        auto secrets = target::list_auth_secrets_of_group(tx, params.auth_group_id);
        if (!secrets) return unexpected(std::move(secrets.error()));
        return Found{std::move(*group), std::move(*secrets)};
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  if (!found->group) co_return unexpected(DispatcherError(TargetError::UnknownAuthGroup(params.auth_group_id)));
  // Started as an array so that a group without credentials answers `[]`; a default `json` would
  // answer `null`.
  json secrets = json::array();
  // The rows also hold the secrets, so the members are picked by name here. `has_mutual` looks at
  // the mutual user alone.
  for (const auto& s : found->secrets)
    secrets.push_back(json{{"has_mutual", s.chap_muser.has_value()}, {"user", s.chap_user}});
  NLOG_INFO(kLogTarget, "iscsi-auth-group-get: rpc_id={} auth_group={} secrets={}", ctx.request.id.to_string(),
            params.auth_group_id, found->secrets.size());
  co_return json{{"id", found->group->id},
                 {"name", found->group->name ? json(*found->group->name) : json(nullptr)},
                 {"secrets", std::move(secrets)}};
}

const frame::RouteRow kIscsiAuthGroupGetRoute = frame::route<&iscsi_auth_group_get>("iscsi-auth-group-get", kLogTarget);

}  // namespace ndd::methods::unified_storage
