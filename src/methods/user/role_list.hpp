// role-list: every role with its scope attributes, keyed by role id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// One role as role-list describes it.
struct RoleInfo {
  std::int32_t id = 0;
  std::string name;
  std::vector<std::int32_t> scope_ids;  // in the order the scope rows were read
  std::optional<std::int32_t> creator;
  std::int64_t created_ts = 0;
  std::optional<std::int64_t> modified_ts;

  nlohmann::json serialize() const;
};

// {"<id>": RoleInfo, ...}; the catalogue of roles is the same for every caller the permission
// check admits, scoped or not.
boost::asio::awaitable<frame::MethodResult> role_list(frame::RouteContext& ctx);
// Its route row, "role-list".
extern const frame::RouteRow kRoleListRoute;

}  // namespace ndd::methods::user
