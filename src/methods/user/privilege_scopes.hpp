// privilege-scopes: every scope attribute, keyed by its id.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::user {

// One scope attribute as privilege-scopes and role-scopes describe it.
struct ScopeInfo {
  std::int32_t id = 0;
  std::string name;
  bool self_referencing = false;

  nlohmann::json serialize() const;
};

// {"<id>": ScopeInfo, ...}; the same for every admitted caller.
boost::asio::awaitable<frame::MethodResult> privilege_scopes(frame::RouteContext& ctx);
// Its route row, "privilege-scopes".
extern const frame::RouteRow kPrivilegeScopesRoute;

}  // namespace ndd::methods::user
