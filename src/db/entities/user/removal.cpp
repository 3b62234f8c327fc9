#include "db/entities/user/removal.hpp"

namespace ndd::db::entities::user {

// The heir, account 1, is written into the statements: it is no input.
constexpr std::string_view kHandOverNetworks = "update network.network_instance set creator=1 where creator=$1";
constexpr std::string_view kHandOverEdges = "update network.an_edge set owner=1 where owner=$1";
constexpr std::string_view kHandOverOsProfiles = "update vm.os_profile set owner=1 where owner=$1";

Result<std::uint64_t, DbError> hand_over_owned_objects(Tx& tx, std::int32_t user_id) {
  std::uint64_t changed = 0;
  for (auto sql : {kHandOverNetworks, kHandOverEdges, kHandOverOsProfiles}) {
    auto n = rows_affected(tx, sql, user_id);
    if (!n) return unexpected(std::move(n.error()));
    changed += *n;
  }
  return changed;
}

// The seconds are a bigint: as an integer they would overflow in 2038 and fail the removal.
constexpr std::string_view kDeactivateUser =
    "update management.an_user set modified=now(), active=false, name=name || '_inact_' || "
    "extract(epoch from now())::bigint where id=$1";

Result<std::uint64_t, DbError> deactivate_user(Tx& tx, std::int32_t user_id) {
  return rows_affected(tx, kDeactivateUser, user_id);
}

}  // namespace ndd::db::entities::user
