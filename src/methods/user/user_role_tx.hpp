// The transaction of user-role-assign and user-role-deassign: which of its steps failed decides
// the log line, and the client always gets the first failure's error.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"
#include "error/user.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

// A failed statement (the pool also hands back begin and commit failures this way) or a refusal
// decided inside the transaction.
struct RoleTxFailure {
  std::variant<db::DbError, error::DispatcherError> what;
  RoleTxFailure(db::DbError e) : what(std::move(e)) {}  // NOLINT: the pool builds it from its error
  RoleTxFailure(error::DispatcherError e) : what(std::move(e)) {}
};

class RoleTxRun {
 public:
  RoleTxRun(std::string_view log_target, std::string_view method) : target_(log_target), method_(method) {}

  void started() { started_ = true; }
  void body_succeeded() { body_ok_ = true; }

  // The client's error for a failed transaction, after the log line its step calls for.
  error::DispatcherError answer(RoleTxFailure failure) const {
    if (auto* refused = std::get_if<error::DispatcherError>(&failure.what)) return std::move(*refused);
    const std::string text = std::get<db::DbError>(failure.what).text();
    if (!started_) {
      NLOG_ERROR(target_, "{}: failed to start transaction: {}", method_, text);
    } else if (body_ok_) {
      NLOG_ERROR(target_, "{}: commit failed: {}", method_, text);
    }
    return error::UserError::DbError(text);
  }

 private:
  std::string_view target_;
  std::string_view method_;
  bool started_ = false;
  bool body_ok_ = false;
};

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
