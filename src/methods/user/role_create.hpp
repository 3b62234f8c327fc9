// role-create: a custom role with its privileges and, at most, the vDC scope; for a caller whose
// grant is unrestricted and who holds every privilege he puts into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct RoleCreateParams {
  std::string name;  // 1 to 64 characters
  std::vector<std::int32_t> privileges;
  std::optional<std::vector<std::int32_t>> scope_ids;  // absent and null alike: none

  static constexpr auto kFields = params::record<RoleCreateParams>(
      "Params", params::field("name", &RoleCreateParams::name),
      params::field("privileges", &RoleCreateParams::privileges),
      params::field("scope_ids", &RoleCreateParams::scope_ids)).positional_in_full();
  std::optional<std::string> validate() const;
};

// The validator's text for a role name outside 1 to 64 characters (code points, not bytes).
std::optional<std::string> role_name_failure(std::string_view name);

// {"id": <new role id>}. Refusals in this order: a scoped caller, an empty list, a
// role-management privilege, a taken name, an unknown privilege, a privilege the caller does not
// hold unscoped, a scope other than the vDC.
boost::asio::awaitable<frame::MethodResult> role_create(frame::RouteContext& ctx, RoleCreateParams params);
// Its route row, "role-create".
extern const frame::RouteRow kRoleCreateRoute;

}  // namespace ndd::methods::user
