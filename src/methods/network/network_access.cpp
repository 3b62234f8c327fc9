#include "methods/network/network_access.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/network/instance.hpp"
#include "db/entities/network/ippool.hpp"
#include "db/pool.hpp"
#include "error/network.hpp"
#include "params/record.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::int32_t kCreatorScopeAttribute = 2;
}

std::optional<std::int32_t> usable_network_id(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(i);
  }
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int32_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string negative_network_id(std::int32_t network_id) { return params::range_failure("network_id", 0, network_id); }

error::DispatcherError network_db_error(const db::DbError& e) { return error::NetworkError::DbError(e.text()); }

std::optional<std::int32_t> scoped_creator(const ::ndd::auth::CallerGrants& grants) {
  for (const auto& s : grants.scopes)
    if (s.attr_id == kCreatorScopeAttribute) return s.value;
  return std::nullopt;
}

db::entities::network::IppoolUsageScope ippool_scope(const ::ndd::auth::CallerGrants& grants) {
  db::entities::network::IppoolUsageScope scope{.unrestricted = grants.is_global};
  if (scope.unrestricted) return scope;
  scope.vdc_ids = ::ndd::auth::granted_vdc_ids(grants).value_or(std::vector<std::int32_t>{});
  scope.creator = scoped_creator(grants);
  return scope;
}

boost::asio::awaitable<Result<void, error::DispatcherError>> check_network_access(frame::RouteContext& ctx,
                                                                                 std::int32_t network_id) {
  if (ctx.grants.is_global) co_return Result<void, error::DispatcherError>{};
  const std::vector<std::int32_t> vdc_ids = ::ndd::auth::granted_vdc_ids(ctx.grants).value_or(std::vector<std::int32_t>{});
  const std::optional<std::int32_t> creator = scoped_creator(ctx.grants);
  auto allowed = co_await frame::method_tx(
      ctx.db, network_db_error,
      [&](db::Tx& tx) {
        return db::entities::network::find_vdc_assignment_for_vdcs(tx, network_id, vdc_ids, creator);
      },
      frame::TxMode::Connection);
  if (!allowed) co_return unexpected(std::move(allowed.error()));
  if (!*allowed) co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace ndd::methods::network
