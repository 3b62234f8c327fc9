#include "methods/user/db_error.hpp"

#include <string>

#include "db/error.hpp"
#include "error/user.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user";
}

error::DispatcherError db_error(std::string_view context, const db::DbError& error) {
  std::string msg = error.text();
  NLOG_ERROR(kLogTarget, "{}: DB error: {}", context, msg);
  return error::UserError::DbError(std::move(msg));
}

}  // namespace ndd::methods::user
