#include "callbacks/unified_storage/handlers/portal_group.hpp"

#include "db/entities/target/portal_group.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::portal_group";
}  // namespace

boost::asio::awaitable<Completion> portal_group_create(const AgentReply& in,
                                                       Decoded<PortalGroupCreateContext> context) {
  constexpr std::string_view kTag = "SAN_REPLY_PORTAL_GROUP";
  db::PgPool pool = in.ctx.services.postgres;
  NLOG_TRACE(kLogTarget, "SAN_REPLY_PORTAL_GROUP body: {}", compact_json(domain::unified_storage::masked_chap_secrets(in.body)));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-portal-group-create: pending context lost", "group_id=-");
  const auto line = fmt::format("group_id={}", context->group_id);
  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_PORTAL_GROUP: portal group {} was not created on controller (pool={}), nothing registered "
              "in DB",
              context->group_id, context->pool_name);
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
  }
  std::vector<target::Portal> portals;
  for (const auto& p : context->portals) portals.push_back({p.ip, p.port});
  auto registered = co_await pool.tx([&](db::Tx& tx) {
    return target::register_portal_group(tx, context->group_id, context->name, context->pool_guid, portals);
  });
  json answer;
  if (!registered) {
    const auto text = registered.error().text();
    NLOG_ERROR(kLogTarget,
               "SAN_REPLY_PORTAL_GROUP: DB registration failed: {}; portal group tag={} exists on controller (pool={}) "
               "but is not registered",
               text, context->group_id, context->pool_name);
    answer = san_error_reply(
        in.rpc_id,
        error::TargetError::Db(fmt::format("iscsi-portal-group-create: group registration failed: {}", text)));
  } else {
    answer = success_reply(in.rpc_id, result_data_with_id(in.body, context->group_id));
  }
  co_return completed(in, kLogTarget, kTag, std::move(answer), line, false);
}

boost::asio::awaitable<Completion> portal_group_delete(const AgentReply& in,
                                                       Decoded<PortalGroupDeleteContext> context) {
  constexpr std::string_view kTag = "SAN_REPLY_PORTAL_GROUP_DELETE";
  db::PgPool pool = in.ctx.services.postgres;
  NLOG_TRACE(kLogTarget, "SAN_REPLY_PORTAL_GROUP_DELETE body: {}", compact_json(domain::unified_storage::masked_chap_secrets(in.body)));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-portal-group-delete: pending context lost", "group_id=-");
  const auto line = fmt::format("group_id={}", context->group_id);
  if (!controller_succeeded(in.body)) {
    if (!reply_reports_portal_group_missing(in.body)) {
      NLOG_WARN(kLogTarget,
                "SAN_REPLY_PORTAL_GROUP_DELETE: portal group {} delete failed on controller (pool={}), group stays in "
                "DB",
                context->group_id, context->pool_name);
      co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
    }
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_PORTAL_GROUP_DELETE: portal group {} does not exist on controller (pool={}) — clearing DB "
              "record (drift)",
              context->group_id, context->pool_name);
  }
  auto deleted =
      co_await pool.tx([&](db::Tx& tx) { return target::delete_portal_group_cascade(tx, context->group_id); });
  json answer;
  if (!deleted) {
    const auto text = deleted.error().text();
    NLOG_ERROR(kLogTarget, "SAN_REPLY_PORTAL_GROUP_DELETE: DB delete failed for group {}: {}", context->group_id, text);
    answer = san_error_reply(
        in.rpc_id, error::TargetError::Db(fmt::format("iscsi-portal-group-delete: DB delete failed: {}", text)));
  } else {
    answer = success_reply(in.rpc_id, result_data_with_id(in.body, context->group_id));
  }
  co_return completed(in, kLogTarget, kTag, std::move(answer), line, false);
}

}  // namespace ndd::callbacks::unified_storage::handlers
