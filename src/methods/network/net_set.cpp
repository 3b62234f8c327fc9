/*
 * Renames one network after checking that the caller's grants reach it. The raw request is decoded
 * and range-checked into a typed record first, and the coroutine then works from that record and
 * the route context alone. A caller without a global grant has to pass a scope check, by vDC
 * assignment or by ownership, before the rename is tried. The check and the rename are separate
 * database calls, and the count returned by the rename tells whether the network existed.
 */
#include "methods/network/net_set.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "auth/grants.hpp"
#include "core/types/text.hpp"
#include "db/entities/network/instance.hpp"
#include "db/pool.hpp"
#include "error/network.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/network/network_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::network {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::net_set";
constexpr std::int32_t kCreatorScopeAttribute = 2;
using error::DispatcherError;
using error::NetworkError;
using nlohmann::json;
namespace net_db = db::entities::network;

// Gives an empty optional for null and for "", and the text itself otherwise. Trimming serves the
// test alone: " lan " is kept with its spaces, while "   " is refused.
params::Decoded<std::optional<std::string>> read_name(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return unexpected(params::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  // Must come before the white space test, because "" also trims to nothing and would be refused
  // instead of clearing the name.
  if (text.empty()) return std::optional<std::string>();
  if (core::types::trim_unicode_white_space(text).empty()) return unexpected(std::string("name must not be whitespace-only"));
  return std::optional<std::string>(text);
}
}  // namespace

params::Decoded<NetSetParams> NetSetParams::read(const json& v) {
  NetSetParams out;
  if (v.is_object()) {
    if (const auto it = v.find("name"); it != v.end()) {
      auto name = read_name(*it);
      if (!name) return unexpected(std::move(name.error()));
      // Assigning the inner optional engages the outer one even when the inner is empty, so
      // {"name": null} differs from {}.
      out.name = std::move(*name);
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > 1) return unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    if (!v.empty()) {
      auto name = read_name(v[0]);
      if (!name) return unexpected(std::move(name.error()));
      out.name = std::move(*name);
    }
    return out;
  }
  return unexpected(params::invalid_type(v, "struct NetSetParams"));
}

Result<NetSetMethodParams, DispatcherError> NetSetMethodParams::parse(const jsonrpc::JsonRpcRequest& request) {
  if (!request.params || request.params->is_null()) return unexpected(NetworkError::SetNoParamId());
  if (auto checked = params::check_repeated_keys<NetSetMethodParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto decoded = params::decode_record<NetSetMethodParams>(&*request.params, kFields);
  if (!decoded) return unexpected(DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  // Runs after decoding, so a wrong type is reported ahead of a negative id; 0 passes.
  if (decoded->id < 0)
    return unexpected(DispatcherError::JsonRpcValidationError(params::range_failure("id", 0, decoded->id)));
  return std::move(*decoded);
}

boost::asio::awaitable<frame::MethodResult> net_set(frame::RouteContext& ctx, NetSetMethodParams params) {
  // Tests the outer optional alone: a missing name stops here, while null or "" goes on and
  // reaches the rename as an empty optional.
  if (!params.params.name) co_return unexpected(NetworkError::SetNoValidParams());
  NLOG_DEBUG(kLogTarget, "net-set REQ: UID == {}", ctx.caller.uid);
  if (!ctx.grants.is_global) {
    std::vector<std::int32_t> vdc_ids;
    std::optional<std::int32_t> creator;
    bool creator_seen = false;
    // Gathers the vDC values and notes the first creator scope. That value decides just whether
    // the owner is looked up below; the comparison goes over the scopes again.
    for (const auto& s : ctx.grants.scopes) {
      if (s.attr_id == ::ndd::auth::kVdcScopeAttribute && s.value) vdc_ids.push_back(*s.value);
      if (s.attr_id == kCreatorScopeAttribute && !creator_seen) {
        creator_seen = true;
        creator = s.value;
      }
    }
    auto assigned = co_await frame::method_tx(
        ctx.db,
        [](const db::DbError& e) -> DispatcherError {
          NLOG_ERROR(kLogTarget, "net-set: scope check failed: {}", e.text());
          return network_db_error(e);
        },
        [&](db::Tx& tx) { return net_db::find_vdc_assignment_for_vdcs(tx, params.id, vdc_ids, std::nullopt); },
        frame::TxMode::Connection);
    if (!assigned) co_return unexpected(std::move(assigned.error()));
    bool allowed = *assigned;
    // The owner is read when the vDC check has not already let the caller in.
    if (!allowed && creator) {
      auto network = co_await frame::method_tx(
          ctx.db, network_db_error, [&](db::Tx& tx) { return net_db::get_network_instance(tx, params.id); },
          frame::TxMode::Connection);
      if (!network) co_return unexpected(std::move(network.error()));
      // The first test asks whether a row was found, the second whether it has an owner. Without
      // either, allowed stays false and the caller gets AccessDenied.
      if (*network && **network) {
        const std::int32_t owner = ***network;
        for (const auto& s : ctx.grants.scopes)
          if (s.global || !s.attr_id || (*s.attr_id == kCreatorScopeAttribute && s.value == owner)) allowed = true;
      }
    }
    if (!allowed) co_return unexpected(DispatcherError(error::AccessDenied{}));
  }
  auto renamed = co_await frame::method_tx(
      ctx.db,
      [](const db::DbError& e) -> DispatcherError {
        NLOG_ERROR(kLogTarget, "net-set: DB error: {}", e.text());
        return NetworkError::SetDbError(e.text());
      },
      [&](db::Tx& tx) { return net_db::rename_network_instance(tx, params.id, *params.params.name); },
      frame::TxMode::Connection);
  if (!renamed) co_return unexpected(std::move(renamed.error()));
  // No row changed means that no network has this id.
  if (*renamed == 0) co_return unexpected(NetworkError::SetNetworkUnknown());
  co_return json::object();
}

const frame::RouteRow kNetSetRoute = frame::route<&net_set>("net-set", kLogTarget);

}  // namespace ndd::methods::network
