/*
 * Registers or removes a portal group in the database once the controller has answered the
 * matching command. Each flow checks the context, then the verdict, and then returns a success
 * answer with a write attached, whose failure handler swaps in a Db error. Unlike a plain
 * acknowledgement, the success answer keeps the controller's own result data and sets the group's
 * id in it. No pending row is confirmed or released here: the group is registered from the context
 * in a single step.
 */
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
  static constexpr std::string_view kTag = "SAN_REPLY_PORTAL_GROUP";
  // The body is logged as compact JSON from a copy with CHAP secrets masked; `in.body` itself is
  // still needed below for the verdict and the answer.
  NLOG_TRACE(kLogTarget, "SAN_REPLY_PORTAL_GROUP body: {}", compact_json(domain::unified_storage::masked_chap_secrets(in.body)));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-portal-group-create: pending context lost", "group_id=-");
  const auto line = fmt::format("group_id={}", context->group_id);
  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_PORTAL_GROUP: portal group {} was not created on controller (pool={}), nothing registered "
              "in DB",
              context->group_id, context->pool_name);
    // Nothing is attached to this completion, so a refused creation leaves the database as it was.
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
  }
  std::vector<target::Portal> portals;
  // Converts the context's portals to the type the table functions take, keeping their order. An
  // empty list is passed on as an empty list.
  for (const auto& p : context->portals) portals.push_back({p.ip, p.port});
  const PortalGroupCreateContext c = *context;
  // The answer is built from the controller's data: for group 12, a reply without usable data
  // still gives {"id": 12}.
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, result_data_with_id(in.body, c.group_id)), line,
                      false)
      .writing(
          [c, portals = std::move(portals)](db::Tx& tx) {
            // The lambda owns its copies of the context and the portals, because it leaves this
            // coroutine inside the returned completion.
            return as_write(target::register_portal_group(tx, c.group_id, c.name, c.pool_guid, portals));
          },
          [&in, c, line](const db::DbError& e) {
            const auto text = e.text();
            NLOG_ERROR(kLogTarget,
                       "SAN_REPLY_PORTAL_GROUP: DB registration failed: {}; portal group tag={} exists on controller "
                       "(pool={}) but is not registered",
                       text, c.group_id, c.pool_name);
            // The group stays on the controller in this case. The client gets an error in place of
            // the prepared success, and the log line keeps the tag and pool needed to find the
            // group.
            return completed(in, kLogTarget, kTag,
                             san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                            "iscsi-portal-group-create: group registration failed: {}",
                                                            text))),
                             line, false);
          });
}

boost::asio::awaitable<Completion> portal_group_delete(const AgentReply& in,
                                                       Decoded<PortalGroupDeleteContext> context) {
  static constexpr std::string_view kTag = "SAN_REPLY_PORTAL_GROUP_DELETE";
  NLOG_TRACE(kLogTarget, "SAN_REPLY_PORTAL_GROUP_DELETE body: {}", compact_json(domain::unified_storage::masked_chap_secrets(in.body)));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-portal-group-delete: pending context lost", "group_id=-");
  const auto line = fmt::format("group_id={}", context->group_id);
  if (!controller_succeeded(in.body)) {
    // A missing group counts as already deleted, so the flow goes on to remove the record. With
    // any other refusal the controller may still hold the group, so its record is kept and the
    // refusal is forwarded.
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
  const std::int32_t group = context->group_id;
  // When the controller reported the group missing and sent no result data, the client still
  // receives a success, holding just the group's id.
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, result_data_with_id(in.body, group)), line, false)
      .writing([group](db::Tx& tx) { return as_write(target::delete_portal_group_cascade(tx, group)); },
               [&in, group, line](const db::DbError& e) {
                 const auto text = e.text();
                 NLOG_ERROR(kLogTarget, "SAN_REPLY_PORTAL_GROUP_DELETE: DB delete failed for group {}: {}", group,
                            text);
                 // Reached when the group is gone from the controller but its rows could not be
                 // removed, hence a Db error with controller_error false.
                 return completed(in, kLogTarget, kTag,
                                  san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                                 "iscsi-portal-group-delete: DB delete failed: {}", text))),
                                  line, false);
               });
}

}  // namespace ndd::callbacks::unified_storage::handlers
