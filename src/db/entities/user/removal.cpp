#include "db/entities/user/removal.hpp"

namespace ndd::db::entities::user {

constexpr std::string_view kHandOverNetworks =
    "UPDATE network.network_instance SET creator = $2 WHERE creator = $1";
constexpr std::string_view kHandOverEdges = "UPDATE network.an_edge SET owner = $2 WHERE owner = $1";
constexpr std::string_view kHandOverOsProfiles = "UPDATE vm.os_profile SET owner = $2 WHERE owner = $1";

Result<std::uint64_t, DbError> hand_over_owned_objects(Tx& tx, std::int32_t user_id) {
  std::uint64_t changed = 0;
  for (auto sql : {kHandOverNetworks, kHandOverEdges, kHandOverOsProfiles}) {
    auto n = rows_affected(tx, sql, user_id, kHeirUserId);
    if (!n) return unexpected(std::move(n.error()));
    changed += *n;
  }
  return changed;
}

// The seconds are a bigint: as an integer they would overflow in 2038 and fail the removal.
constexpr std::string_view kDeactivateUser =
    "UPDATE management.an_user SET modified = now(), active = false, "
    "name = name || '_inact_' || extract(epoch from now())::bigint WHERE id = $1";

Result<std::uint64_t, DbError> deactivate_user(Tx& tx, std::int32_t user_id) {
  return rows_affected(tx, kDeactivateUser, user_id);
}

}  // namespace ndd::db::entities::user
