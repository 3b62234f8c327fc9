// What the portal group methods share: which pools a caller may see (an unrestricted caller every
// pool, anyone else the pools serving the tenants granted to him) and the view of one group as
// the list and the details show it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/volume.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/contexts/san.hpp"

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::db {
class Tx;
}

namespace ndd::methods::unified_storage {

// The pools the caller may see: none (every pool) for an unrestricted caller, else the pools
// holding a root dataset of one of his granted tenants.
struct PoolScope {
  std::optional<std::set<std::string>> pools;

  bool sees(const std::optional<std::string>& pool_guid) const {
    if (!pools) return true;
    return pool_guid && pools->contains(*pool_guid);
  }
};
Result<PoolScope, db::DbError> pool_scope(db::Tx& tx, const ndd::auth::CallerGrants& grants);

// The group `id` if the caller may see it; a group on a pool he does not see answers exactly as
// one that does not exist (UnknownPortalGroup). Runs on the caller's transaction.
Result<db::entities::target::SanPortalGroupRow, frame::TxFailure> find_visible_portal_group(
    db::Tx& tx, const ndd::auth::CallerGrants& grants, std::int32_t id);


// One portal group as shown: {"id","name","pool_guid","pool_name","portals","vdc_id","vdc_name"},
// absent values as null.
struct PortalGroupView {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> pool_guid;
  std::optional<std::string> pool_name;
  std::optional<std::int32_t> vdc_id;
  std::optional<std::string> vdc_name;
  std::vector<stores::contexts::PortalRef> portals;
};
nlohmann::json portal_group_view_json(const PortalGroupView& view);

// The view of `group` with its portals and the pool's row (by guid) among `pools`.
PortalGroupView portal_group_view(const db::entities::target::SanPortalGroupRow& group,
                                  std::vector<stores::contexts::PortalRef> portals,
                                  const std::map<std::string, db::entities::target::PoolOwnerRow>& pools);
std::map<std::string, db::entities::target::PoolOwnerRow> pools_by_guid(
    std::vector<db::entities::target::PoolOwnerRow> rows);

}  // namespace ndd::methods::unified_storage
