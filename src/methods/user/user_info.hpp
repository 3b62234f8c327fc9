// What user-list and user-get share: the description of one account and the clearing of ended
// locks both run before they read.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/entities/user/an_user.hpp"

namespace ndd::db {
class PgPool;
}
namespace ndd::frame {
class RouteContext;
}

namespace ndd::methods::user {

// The account's UserInfo: id, name, fullname, created, modified, failed_login_attempts,
// first_failed_at, locked_until, must_change_password; times in whole Unix seconds, null for NULL.
nlohmann::json user_info(const db::entities::user::ManagementAnUserRow& row);

// Clears every active account's lock that ended by the dispatcher's clock. A failure is logged at
// WARN as "<method>: failed to reset expired locks: {}" and goes no further: the read goes on.
boost::asio::awaitable<void> reset_expired_locks(frame::RouteContext& ctx);

}  // namespace ndd::methods::user
