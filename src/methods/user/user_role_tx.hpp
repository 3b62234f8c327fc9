// What the transactions of user-role-assign and user-role-deassign share.
#pragma once

#include <cstdint>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/error.hpp"

namespace ndd::methods::user {

// The user's `modified` set to now; a user gone meanwhile is no failure here.
inline Result<void, db::DbError> touch_user(db::Tx& tx, std::int32_t user_id) {
  db::entities::user::AnUserChanges changes;
  changes.modified = std::optional<db::entities::Timestamp>(db::entities::utc_now());
  auto updated = db::entities::user::update_user(tx, user_id, changes);
  if (!updated && updated.error().kind != db::DbErrorKind::NotUpdated) {
    return std::unexpected(std::move(updated.error()));
  }
  return {};
}

}  // namespace ndd::methods::user
