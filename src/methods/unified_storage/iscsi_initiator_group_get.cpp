#include "methods/unified_storage/iscsi_initiator_group_get.hpp"

#include "db/pool.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_initiator_group_get";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_get(frame::RouteContext& ctx,
                                                                           IscsiInitiatorGroupGetParams params) {
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "iscsi-initiator-group-get: uid={} ig={}", ctx.caller.uid, params.id);
  struct Found {
    std::optional<target::SanInitiatorGroupRow> group;
    std::vector<std::string> initiators;
    std::vector<std::string> networks;
  };
  auto found = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Found, db::DbError> {
        auto group = target::find_confirmed_initiator_group(tx, params.id);
        if (!group) return unexpected(std::move(group.error()));
        if (!*group || !domain::unified_storage::may_act_on_vdc(ctx.grants, (*group)->vdc)) return Found{};
        auto initiators = target::list_initiator_assignments(tx, params.id);
        if (!initiators) return unexpected(std::move(initiators.error()));
        auto networks = target::list_initiator_group_networks(tx, params.id);
        if (!networks) return unexpected(std::move(networks.error()));
        return Found{std::move(*group), std::move(*initiators), std::move(*networks)};
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  if (!found->group) co_return unexpected(DispatcherError(TargetError::UnknownInitiatorGroup(params.id)));
  NLOG_INFO(kLogTarget, "iscsi-initiator-group-get: rpc_id={} ig={} initiators={} networks={}",
            ctx.request.id.to_string(), params.id, found->initiators.size(), found->networks.size());
  co_return json{{"id", found->group->id},
                 {"initiators", found->initiators},
                 {"name", found->group->name ? json(*found->group->name) : json(nullptr)},
                 {"networks", found->networks}};
}

const frame::RouteRow kIscsiInitiatorGroupGetRoute = frame::route<&iscsi_initiator_group_get>("iscsi-initiator-group-get", kLogTarget);

}  // namespace ndd::methods::unified_storage
