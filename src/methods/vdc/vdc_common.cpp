/*
 * Parses a tenant and network id pair and decides whether the caller may change that assignment.
 * The parse accepts an object or a two-element array and returns either a pair of non-negative ids
 * or one error. The check then takes that pair, tests the tenant against the grants, reads the
 * network's creator from the database and, for a caller who is not global, tests the creator too.
 * Both take the refusals from the calling method, so the logic is shared while the error answers
 * stay separate.
 */
#include "methods/vdc/vdc_common.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/network/instance.hpp"
#include "db/pool.hpp"
#include "frame/route_context.hpp"
#include "nivaro_observability/log.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::int32_t kCreatorScopeAttribute = 2;
}

// One matching scope is enough, and an empty scope list gives false. Global callers are not
// recognised here; check_network_assignment skips this call for them.
bool creator_in_scope(const auth::CallerGrants& grants, std::int32_t creator) {
  for (const auto& s : grants.scopes) {
    if (!s.attr_id) return true;
    // Both halves must match: for creator 7, attribute 2 with value 7 passes, while attribute 2
    // with value 8 or another attribute with value 7 does not.
    if (*s.attr_id == kCreatorScopeAttribute && s.value == creator) return true;
  }
  return false;
}

Result<VdcNetworkPair, error::DispatcherError> parse_vdc_network_pair(const jsonrpc::JsonRpcRequest& request,
                                                                      error::DispatcherError no_params,
                                                                      error::DispatcherError bad_vdc,
                                                                      error::DispatcherError bad_network) {
  if (!request.params || request.params->is_null()) return unexpected(std::move(no_params));
  const nlohmann::json& p = *request.params;
  const auto invalid = [](std::string text) {
    return unexpected(error::DispatcherError::JsonRpcValidationError(std::move(text)));
  };
  VdcNetworkPair out;
  if (p.is_object()) {
    // The object's members come in ascending name order, so "network_id" is read first.
    bool vdc_seen = false, network_seen = false;
    for (const auto& [key, value] : p.items()) {
      // Unknown members are skipped, not refused.
      if (key != "vdc_id" && key != "network_id") continue;
      auto v = params::read_value<std::int32_t>(value);
      if (!v) return invalid(std::move(v.error()));
      (key == "vdc_id" ? out.vdc_id : out.network_id) = *v;
      (key == "vdc_id" ? vdc_seen : network_seen) = true;
    }
    // Missing members are looked for only after every present one has been read, so a wrongly
    // typed network_id is reported ahead of an absent vdc_id.
    if (!vdc_seen) return invalid(params::missing_field("vdc_id"));
    if (!network_seen) return invalid(params::missing_field("network_id"));
  } else if (p.is_array()) {
    std::array<std::int32_t*, 2> members{&out.vdc_id, &out.network_id};
    // Elements are read before the length is judged: a wrongly typed first element is reported as
    // such even in an array of one or three, while [5] reads well and then fails with "invalid
    // length 1". The double bound keeps the index inside both arrays.
    for (std::size_t i = 0; i < p.size() && i < members.size(); ++i) {
      auto v = params::read_value<std::int32_t>(p[i]);
      if (!v) return invalid(std::move(v.error()));
      *members[i] = *v;
    }
    if (p.size() < 2) return invalid(fmt::format("invalid length {}, expected struct Params with 2 elements", p.size()));
    if (p.size() > 2) return invalid(fmt::format("invalid length {}, expected fewer elements in array", p.size()));
  } else {
    return invalid(params::invalid_type(p, "struct Params"));
  }
  // Signs are tested last and vdc_id first, so a pair of -1 and -1 is answered with bad_vdc.
  if (out.vdc_id < 0) return unexpected(std::move(bad_vdc));
  if (out.network_id < 0) return unexpected(std::move(bad_network));
  return out;
}

boost::asio::awaitable<Result<void, error::DispatcherError>> check_network_assignment(
    frame::RouteContext& ctx, VdcNetworkPair pair, const NetworkAssignmentMethod& method) {
  // A global caller skips the tenant and the creator test, but the network must still exist and
  // have a known creator.
  const bool scoped = !ctx.grants.is_global;
  if (scoped && !auth::grants_cover_vdc(ctx.grants, pair.vdc_id))
    co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  auto creator = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(ctx.log_target(), "{}: failed to fetch network: {}", ctx.method(), e.text());
        return method.db_error(e.text());
      },
      [&](db::Tx& tx) { return db::entities::network::get_network_instance(tx, pair.network_id); },
      frame::TxMode::Connection);
  if (!creator) co_return unexpected(std::move(creator.error()));
  // There are two layers of optional: the outer one is empty when no network was found, the inner
  // one when the network has no creator recorded. They lead to different refusals, so they are
  // unwrapped one at a time.
  if (!*creator) co_return unexpected(method.network_not_exist(pair.network_id));
  const std::optional<std::int32_t> who = **creator;
  if (!who || *who < 0) co_return unexpected(method.unknown_creator(pair.network_id));
  // Zero has already passed the negative test above, so it needs its own branch before the scope
  // test.
  if (*who == 0) co_return unexpected(method.network_not_exist(pair.network_id));
  if (scoped && !creator_in_scope(ctx.grants, *who)) co_return unexpected(method.not_creator(pair.network_id));
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace ndd::methods::vdc
