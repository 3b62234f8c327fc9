// user-roles-map: every active user with roles, with the user's names, times and roles per vDC;
// for a caller whose grant is unrestricted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// One role of a user within one vDC (0 and "" when the role is not limited to vDCs). user-role
// adds the user's GI_account flag; user-roles-map leaves the member out.
struct UserRolesMapRoleInfo {
  std::optional<bool> gi_account;
  std::int32_t role_id = 0;
  std::string role_name;
  std::int32_t vdc_id = 0;
  std::string vdc_name;

  nlohmann::json serialize() const;
};

// {"<user id>": {created, fullname, modified, name, roles: [UserRolesMapRoleInfo, ...]}, ...}; a scoped
// caller: Authz.
boost::asio::awaitable<frame::MethodResult> user_roles_map(frame::RouteContext& ctx);
// Its route row, "user-roles-map".
extern const frame::RouteRow kUserRolesMapRoute;

}  // namespace ndd::methods::user
