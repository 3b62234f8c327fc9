#include "methods/unified_storage/iscsi_portal_group_create.hpp"

#include <arpa/inet.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "db/entities/storage/pool.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "error/target.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/portal_common.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/san.hpp"
#include "stores/pending_context.hpp"

namespace ndd::methods::unified_storage {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_portal_group_create";

bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

json params_json(const IscsiPortalGroupCreateParams& p) {
  json portals = json::array();
  for (const auto& r : p.portals) portals.push_back({{"ip", r.ip}, {"port", r.port}});
  return {{"name", p.name}, {"pool_guid", p.pool_guid}, {"portals", std::move(portals)}};
}

}  // namespace

std::optional<std::string> IscsiPortalGroupCreateParams::validate() const {
  std::vector<domain::unified_storage::FieldRule> rules;
  if (auto r = domain::unified_storage::length_rule("name", name, 1, 256)) rules.push_back(std::move(*r));
  if (pool_guid.empty()) rules.push_back({"pool_guid", "length", {{"min", 1}, {"value", pool_guid}}});
  if (portals.empty()) rules.push_back({"portals", "length", {{"min", 1}, {"value", json::array()}}});
  for (std::size_t i = 0; i < portals.size(); ++i) {
    if (!is_ip_address(portals[i].ip))
      rules.push_back({fmt::format("portals[{}].ip", i), "ip", {{"value", portals[i].ip}}});
    if (portals[i].port < 1000 || portals[i].port > 65535)
      rules.push_back({fmt::format("portals[{}].port", i), "range",
                       {{"max", 65535}, {"min", 1000}, {"value", portals[i].port}}});
  }
  if (rules.empty()) return std::nullopt;
  return domain::unified_storage::render_rules(rules);
}

boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_create(frame::RouteContext& ctx,
                                                                           IscsiPortalGroupCreateParams params) {
  using R = frame::MethodResult;
  namespace target = db::entities::target;
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return R(unexpected(std::move(on.error())));
  NLOG_DEBUG(kLogTarget, "iscsi-portal-group-create: uid={} params={}", ctx.caller.uid, params_json(params).dump());

  const DispatcherError unknown_pool = TargetError::UnknownPool(params.pool_guid);
  const auto guid = domain::unified_storage::parse_pool_guid(params.pool_guid);
  if (!guid) co_return R(unexpected(unknown_pool));

  // The pool (seen by the caller), then the group's id.
  struct Found {
    std::string pool_name;
    std::int32_t group_id = 0;
  };
  auto found = co_await frame::method_tx(
      ctx.db, domain::unified_storage::kArea, "iscsi-portal-group-create", [&](db::Tx& tx) -> Result<Found, frame::TxFailure> {
        auto pool = db::entities::storage::find_pool_by_guid(tx, *guid);
        if (!pool) return unexpected(frame::TxFailure(std::move(pool.error())));
        if (!*pool || !(*pool)->name) return unexpected(frame::TxFailure(unknown_pool));
        auto scope = pool_scope(tx, ctx.grants);
        if (!scope) return unexpected(frame::TxFailure(std::move(scope.error())));
        if (!scope->sees(*guid)) return unexpected(frame::TxFailure(unknown_pool));
        auto id = target::reserve_portal_group_id(tx);
        if (!id) return unexpected(frame::TxFailure(std::move(id.error())));
        return Found{*(*pool)->name, *id};
      });
  if (!found) co_return R(unexpected(std::move(found.error())));

  std::vector<stores::contexts::PortalRef> portals;
  std::set<std::pair<std::string, std::int32_t>> seen;
  for (const auto& p : params.portals)
    if (seen.emplace(p.ip, p.port).second) portals.push_back({p.ip, p.port});

  const stores::contexts::PortalGroupCreateContext context{
      .group_id = found->group_id, .pool_name = found->pool_name, .name = params.name, .pool_guid = *guid,
      .portals = portals};
  json command_portals = json::array();
  for (const auto& p : portals) command_portals.push_back({{"ip", p.ip}, {"port", std::to_string(p.port)}});
  json command = domain::unified_storage::san_request(rpc_id, "iscsi-create-portal-group",
                             {{"portals", std::move(command_portals)}, {"tag", found->group_id}});

  auto relayed = co_await domain::unified_storage::relay_to_san(
      ctx, domain::unified_storage::san_relay_job(ctx, "iscsi-portal-group-create", stores::pending::encode_context(context)),
      found->pool_name, std::move(command));
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "iscsi-portal-group-create: rpc_id={} group_id={} pool_name={} portals={} → relayed", rpc_id,
            found->group_id, found->pool_name, portals.size());
  co_return relayed;
}

const frame::RouteRow kIscsiPortalGroupCreateRoute = frame::route<&iscsi_portal_group_create>("iscsi-portal-group-create", kLogTarget);

}  // namespace ndd::methods::unified_storage
