#include "methods/unified_storage/portal_common.hpp"

#include "auth/grants.hpp"
#include "db/entities/target/vdc_pool.hpp"
#include "db/tx.hpp"
#include "error/target.hpp"
#include "domain/unified_storage/san_inputs.hpp"

namespace ndd::methods::unified_storage {

using nlohmann::json;
namespace target = db::entities::target;

Result<PoolScope, db::DbError> pool_scope(db::Tx& tx, const auth::CallerGrants& grants) {
  auto vdcs = auth::granted_vdc_ids(grants);
  if (!vdcs) return PoolScope{};
  auto pools = target::pools_serving_vdcs(tx, *vdcs);
  if (!pools) return unexpected(std::move(pools.error()));
  return PoolScope{std::move(*pools)};
}

Result<target::SanPortalGroupRow, frame::TxFailure> find_visible_portal_group(db::Tx& tx,
                                                                                  const auth::CallerGrants& grants,
                                                                                  std::int32_t id) {
  const error::DispatcherError unknown = error::TargetError::UnknownPortalGroup(id);
  auto group = target::find_portal_group_by_id(tx, id);
  if (!group) return unexpected(frame::TxFailure(std::move(group.error())));
  if (!*group) return unexpected(frame::TxFailure(unknown));
  auto scope = pool_scope(tx, grants);
  if (!scope) return unexpected(frame::TxFailure(std::move(scope.error())));
  if (!scope->sees((*group)->pool)) return unexpected(frame::TxFailure(unknown));
  return std::move(**group);
}

json portal_group_view_json(const PortalGroupView& v) {
  json portals = json::array();
  for (const auto& p : v.portals) portals.push_back({{"ip", p.ip}, {"port", p.port}});
  auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  return json{{"id", v.id},
              {"name", opt(v.name)},
              {"pool_guid", v.pool_guid ? domain::unified_storage::display_to_json_number(*v.pool_guid) : json(nullptr)},
              {"pool_name", opt(v.pool_name)},
              {"portals", std::move(portals)},
              {"vdc_id", opt(v.vdc_id)},
              {"vdc_name", opt(v.vdc_name)}};
}

PortalGroupView portal_group_view(const target::SanPortalGroupRow& group,
                                  std::vector<stores::contexts::PortalRef> portals,
                                  const std::map<std::string, target::PoolOwnerRow>& pools) {
  PortalGroupView view{.id = group.id, .name = group.name, .pool_guid = group.pool, .portals = std::move(portals)};
  if (group.pool) {
    if (auto it = pools.find(*group.pool); it != pools.end()) {
      view.pool_name = it->second.pool_name;
      view.vdc_id = it->second.vdc_id;
      view.vdc_name = it->second.vdc_name;
    }
  }
  return view;
}

std::map<std::string, target::PoolOwnerRow> pools_by_guid(std::vector<target::PoolOwnerRow> rows) {
  std::map<std::string, target::PoolOwnerRow> out;
  for (auto& r : rows) {
    std::string key = r.pool_guid;
    out.emplace(std::move(key), std::move(r));
  }
  return out;
}

}  // namespace ndd::methods::unified_storage
