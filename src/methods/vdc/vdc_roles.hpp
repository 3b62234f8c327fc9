// vdc-roles: who holds which role in one tenant: the roles scoped to it and the roles defined
// without the vDC scope, as user id -> role ids. Unrestricted callers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcRolesParams {
  std::int32_t id = 0;  // 0 or more

  static constexpr auto kFields =
      params::record<VdcRolesParams>("Params", params::field("id", &VdcRolesParams::id)).positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vdc_roles(frame::RouteContext& ctx, VdcRolesParams params);
// Its route row, "vdc-roles".
extern const frame::RouteRow kVdcRolesRoute;

}  // namespace ndd::methods::vdc
