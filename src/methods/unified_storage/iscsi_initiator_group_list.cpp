#include "methods/unified_storage/iscsi_initiator_group_list.hpp"

#include "db/pool.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_initiator_group_list";
}  // namespace

using error::DispatcherError;
using nlohmann::json;
namespace target = db::entities::target;

std::optional<std::string> IscsiGroupListParams::validate() const {
  if (vdc_id < 0) return params::range_failure("vdc_id", 0, vdc_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_list(frame::RouteContext& ctx,
                                                                            IscsiInitiatorGroupListParams params) {
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  NLOG_DEBUG(kLogTarget, "iscsi-initiator-group-list: uid={} vdc={}", ctx.caller.uid, params.vdc_id);
  struct Listed {
    std::vector<target::SanInitiatorGroupRow> groups;
    std::map<std::int32_t, std::int64_t> initiators;
    std::map<std::int32_t, std::int64_t> networks;
  };
  auto listed = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Listed, db::DbError> {
        auto groups = target::list_confirmed_initiator_groups_of_vdc(tx, params.vdc_id);
        if (!groups) return unexpected(std::move(groups.error()));
        std::vector<std::int32_t> ids;
        for (const auto& g : *groups) ids.push_back(g.id);
        auto initiators = target::count_initiator_assignments_by_group(tx, ids);
        if (!initiators) return unexpected(std::move(initiators.error()));
        auto networks = target::count_initiator_group_networks_by_group(tx, ids);
        if (!networks) return unexpected(std::move(networks.error()));
        return Listed{std::move(*groups), std::move(*initiators), std::move(*networks)};
      },
      frame::TxMode::Connection);
  if (!listed) co_return unexpected(std::move(listed.error()));
  const auto count = [](const std::map<std::int32_t, std::int64_t>& m, std::int32_t id) {
    const auto it = m.find(id);
    return it == m.end() ? std::int64_t{0} : it->second;
  };
  const bool keyed = params.objective && !params.objective->is_null();
  json out = keyed ? json::object() : json::array();
  for (const auto& g : listed->groups) {
    json item{{"id", g.id},
              {"initiators_count", count(listed->initiators, g.id)},
              {"name", g.name ? json(*g.name) : json(nullptr)},
              {"networks_count", count(listed->networks, g.id)}};
    if (keyed) out[std::to_string(g.id)] = std::move(item);
    else out.push_back(std::move(item));
  }
  NLOG_INFO(kLogTarget, "iscsi-initiator-group-list: rpc_id={} vdc={} groups={}", ctx.request.id.to_string(),
            params.vdc_id, listed->groups.size());
  co_return out;
}

const frame::RouteRow kIscsiInitiatorGroupListRoute = frame::route<&iscsi_initiator_group_list>("iscsi-initiator-group-list", kLogTarget);

}  // namespace ndd::methods::unified_storage
