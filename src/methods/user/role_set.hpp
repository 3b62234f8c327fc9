// role-set: a custom role's name, privileges and scope attributes, for a caller whose grant is
// unrestricted and who holds every privilege he adds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

struct RoleSetParams {
  std::int32_t id = 0;                                          // 1 or more
  std::optional<std::string> name;                              // 1 to 64 characters; absent keeps it
  std::optional<std::vector<std::int32_t>> remove_privileges;   // absent and empty alike
  std::optional<std::vector<std::int32_t>> add_privileges;      // absent and empty alike
  std::optional<std::vector<std::int32_t>> scope_ids;           // the whole new list; empty clears it

  static constexpr auto kFields = params::record<RoleSetParams>(
      "Params", params::field("id", &RoleSetParams::id), params::field("name", &RoleSetParams::name),
      params::field("remove_privileges", &RoleSetParams::remove_privileges),
      params::field("add_privileges", &RoleSetParams::add_privileges),
      params::field("scope_ids", &RoleSetParams::scope_ids)).positional_in_full();
  std::optional<std::string> validate() const;
};

// {}. Refusals in this order: a scoped caller, a fixed role, no such role, a name another role
// has, a role-management privilege, an unknown privilege, a privilege the caller does not hold
// unscoped, a scope other than the vDC. Every write of one call commits together.
boost::asio::awaitable<frame::MethodResult> role_set(frame::RouteContext& ctx, RoleSetParams params);
// Its route row, "role-set".
extern const frame::RouteRow kRoleSetRoute;

}  // namespace ndd::methods::user
