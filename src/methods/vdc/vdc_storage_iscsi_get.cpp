/*
 * Describes a tenant's iSCSI target from two sources: the database for its name and groups, then
 * the SAN controller for its live sessions. One transaction fills a Read, and the controller is
 * called only after it, and only if a target is assigned. The two sources fail differently: a
 * database error fails the request, while a controller error only leaves the session count null.
 * The reply therefore tells three cases apart: 0 when no target is configured, null when the count
 * could not be learned, and a number otherwise.
 */
#include "methods/vdc/vdc_storage_iscsi_get.hpp"

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_storage_iscsi_get";

// Result of the transaction. An empty qn means that no target is configured. The two JSON members
// stay null unless their group is found, and go into the reply unchanged.
struct Read {
  std::string pool;
  std::optional<std::string> qn;
  json portal_group = nullptr;
  json auth_group = nullptr;
};

bool result_code_is_one(const json& reply) {
  const json::json_pointer code("/result/code");
  if (!reply.is_object() || !reply.contains(code)) return false;
  const json& c = reply.at(code);
  return c.is_number_integer() && c.get<std::int64_t>() == 1;
}

}  // namespace

// Tenant 0 is valid; only negative ids are refused.
std::optional<std::string> VdcStorageIscsiGetParams::validate() const {
  if (vdc_id >= 0) return std::nullopt;
  ValidationReport report;
  report.add("vdc_id", "range", {{"min", 0}, {"value", vdc_id}});
  return report.text();
}

// Adds up addresses, not connections: two elements with 2 and 1 addresses give 3. An element
// without an "addresses" array adds nothing. An empty connections array gives 0, which the caller
// keeps apart from the empty optional it reports as null.
std::optional<std::int64_t> count_target_sessions(const json& reply) {
  const json::json_pointer at("/result/data/connections");
  if (!reply.is_object() || !reply.contains(at) || !reply.at(at).is_array()) return std::nullopt;
  std::int64_t n = 0;
  for (const auto& c : reply.at(at))
    if (c.is_object() && c.contains("addresses") && c.at("addresses").is_array())
      n += static_cast<std::int64_t>(c.at("addresses").size());
  return n;
}

boost::asio::awaitable<frame::MethodResult> vdc_storage_iscsi_get(frame::RouteContext& ctx,
                                                                       VdcStorageIscsiGetParams params) {
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  // Checked before the transaction, so a caller refused here is not told whether the tenant
  // exists.
  if (auto scoped = require_vdc_scope(ctx, params.vdc_id); !scoped) co_return unexpected(std::move(scoped.error()));
  NLOG_DEBUG(kLogTarget, "vdc-storage-iscsi-get: uid={} params={}", ctx.caller.uid, json{{"vdc_id", params.vdc_id}}.dump());
  const std::string rpc_id = ctx.request.id.to_string();
  const std::int32_t vdc = params.vdc_id;

  auto read = co_await frame::method_tx(
      ctx.db, storage_area(ctx), ctx.method(),
      [&](db::Tx& tx) -> Result<Read, frame::TxFailure> {
        auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
        // Looked up before the target, so an error here fails the request even for a tenant that
        // has no target.
        auto pool = us::find_vdc_root_dataset_pool(tx, vdc);
        if (!pool) return unexpected(std::move(pool.error()));
        Read out{std::move(*pool)};
        auto assignment = target::find_target_assignment_by_vdc(tx, vdc);
        if (!assignment) return unexpected(std::move(assignment.error()));
        // With qn still empty the handler skips the controller and answers configured false, both
        // groups null and 0 sessions.
        if (!*assignment) return out;
        // The name comes from the assignment, not from the target row read next, so it is reported
        // even if that row is missing.
        out.qn = (*assignment)->target;
        auto tgt = target::find_target_by_qn(tx, *out.qn);
        if (!tgt) return unexpected(std::move(tgt.error()));
        auto map = target::find_target_group_map_by_target(tx, *out.qn);
        if (!map) return unexpected(std::move(map.error()));
        // A target without a group map leaves portal_group null and logs nothing. A map that names
        // a missing group also leaves it null, but with a warning, because the rows then disagree.
        if (*map) {
          auto group = target::find_portal_group_by_id(tx, (*map)->pg);
          if (!group) return unexpected(std::move(group.error()));
          if (!*group) {
            NLOG_WARN(kLogTarget, "vdc-storage-iscsi-get: rpc_id={} target={} references missing portal_group id={} — "
                               "portal_group null",
                      rpc_id, *out.qn, (*map)->pg);
          } else {
            auto portals = target::list_portal_assignments(tx, (*group)->id);
            if (!portals) return unexpected(std::move(portals.error()));
            json list = json::array();
            for (const auto& p : *portals) list.push_back({{"ip", p.address}, {"port", p.port}});
            out.portal_group = {{"id", (*group)->id},
                                {"name", (*group)->name ? json(*(*group)->name) : json(nullptr)},
                                {"portals", std::move(list)}};
          }
        }
        // Both the target row and its auth group may be absent; auth_group then stays null.
        if (*tgt && (*tgt)->auth_group) {
          const std::int32_t ag = *(*tgt)->auth_group;
          auto group = target::find_confirmed_auth_group(tx, ag);
          if (!group) return unexpected(std::move(group.error()));
          // A group of a tenant the caller is not granted is shown like a missing one.
          if (*group && auth::grants_cover_vdc(ctx.grants, (*group)->vdc)) {
            auto counts = target::count_auth_secrets_by_group(tx, {ag});
            if (!counts) return unexpected(std::move(counts.error()));
            // A group with no entry in the counts is shown with 0 users.
            const auto c = counts->find(ag);
            out.auth_group = {{"id", (*group)->id},
                              {"name", (*group)->name ? json(*(*group)->name) : json(nullptr)},
                              {"users_count", c == counts->end() ? 0 : c->second}};
          }
        }
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!read) co_return unexpected(std::move(read.error()));

  // Without a target there can be no sessions, so 0 is a known answer here. Once a target exists
  // the value becomes null, and each failure branch below only has to log and leave it so.
  json sessions = 0;
  if (read->qn) {
    sessions = nullptr;
    const std::string qn = *read->qn;
    // Runs outside the transaction, so a wait of up to kSanCallTimeout does not keep it open.
    auto answer = co_await us::call_san_and_wait(
        ctx, read->pool, "iscsi-get-connections-target-node", vdc, us::kSanCallTimeout, [&](const std::string& id) {
          return us::san_request(id, "iscsi-get-connections-target-node", json{{"target_iqn", qn}});
        });
    // Three failures end in the same null but are logged apart: no answer at all, an answer that
    // reports failure, and a successful answer without a connections array.
    if (!answer) {
      NLOG_WARN(kLogTarget,
                "vdc-storage-iscsi-get: rpc_id={} target={} iscsi-get-connections-target-node relay error ({}) — "
                "active_sessions_count null",
                rpc_id, qn, answer.error().to_string());
    } else if (!answer->ok || !result_code_is_one(answer->reply)) {
      NLOG_WARN(kLogTarget,
                "vdc-storage-iscsi-get: rpc_id={} target={} iscsi-get-connections-target-node failed on controller — "
                "active_sessions_count null",
                rpc_id, qn);
    } else if (auto n = count_target_sessions(answer->reply)) {
      sessions = *n;
    } else {
      NLOG_WARN(kLogTarget,
                "vdc-storage-iscsi-get: rpc_id={} target={} no connections in iscsi-get-connections-target-node — "
                "active_sessions_count null",
                rpc_id, qn);
    }
  }
  NLOG_INFO(kLogTarget, "vdc-storage-iscsi-get: rpc_id={} vdc={} configured={} sessions_known={}", rpc_id, vdc,
            read->qn.has_value(), sessions.is_number());
  co_return json{{"active_sessions_count", std::move(sessions)},
                 {"auth_group", std::move(read->auth_group)},
                 {"configured", read->qn.has_value()},
                 {"portal_group", std::move(read->portal_group)},
                 {"target_iqn", read->qn ? json(*read->qn) : json(nullptr)}};
}

// The handler makes at most one controller call, so the route allows for one call timeout. Another
// call in sequence would need this raised.
const frame::RouteRow kVdcStorageIscsiGetRoute =
    frame::route<&vdc_storage_iscsi_get>("vdc-storage-iscsi-get", kLogTarget).waiting_for_agents(us::kSanCallTimeout);

}  // namespace ndd::methods::vdc
