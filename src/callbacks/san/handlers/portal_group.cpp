/*
 * Applies the controller's answers about portal groups to the database and turns them into client
 * replies. The request's details come from job.internal, since the reply alone is not relied on
 * for the group's id, name or portals. A refused creation is forwarded without a database write,
 * while a confirmed one is registered with its portals in one transaction. Deletion also goes on
 * when the controller says the group is missing, which brings the database back in line. Whatever
 * the outcome, the handler hands a single reply to finish_flow, which journals it and closes the
 * job.
 */
#include "callbacks/san/handlers/portal_group.hpp"

#include "db/entities/target/portal_group.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::portal_group";

std::optional<PortalRef> read_portal(const json& value) {
  json ip, port;
  if (value.is_object()) {
    ip = value.value("ip", json());
    port = value.value("port", json());
  } else if (value.is_array() && value.size() <= 2) {
    if (value.size() > 0) ip = value[0];
    if (value.size() > 1) port = value[1];
  } else {
    return std::nullopt;
  }
  auto address = context_text(ip);
  auto number = context_i32(port);
  if (!address || !number) return std::nullopt;
  return PortalRef{std::move(*address), *number};
}

std::function<void(std::int32_t)> completed_line(std::string_view tag, const std::string& rpc_id,
                                                 std::optional<std::int32_t> group, bool controller_error) {
  // rpc_id is captured by reference, so the function must not be kept beyond the handler that made
  // it. finish_flow calls it, if at all, before the handler resumes.
  return [tag, &rpc_id, group, controller_error](std::int32_t code) {
    NLOG_INFO(kTarget, "{}: completed rpc_id={} group_id={} completion={} controller_error={}", tag, rpc_id,
              string_or_dash(group), code, controller_error);
  };
}

}  // namespace

std::optional<PortalGroupCreateContext> read_portal_group_create_context(const std::optional<std::string>& text) {
  // The positions below follow this list, which also defines the layout of a context stored as an
  // array. Portals come last and are read from the raw JSON, because their items are not plain
  // strings.
  auto v = read_context(text, {"group_id", "pool_name", "name", "pool_guid", "portals"});
  if (!v) return std::nullopt;
  auto group_id = context_i32((*v)[0]);
  auto pool_name = context_text((*v)[1]);
  auto name = context_text((*v)[2]);
  auto pool_guid = context_text((*v)[3]);
  // The order of the tests matters: pool_guid is dereferenced only after it is known to exist. It
  // stays text after the decimal check, so a number too large for 32 bits, such as
  // "12345678901234567890", is kept digit for digit.
  if (!group_id || !pool_name || !name || !pool_guid || !is_decimal_text(*pool_guid) || !(*v)[4].is_array())
    return std::nullopt;
  PortalGroupCreateContext out{*group_id, std::move(*pool_name), std::move(*name), std::move(*pool_guid), {}};
  for (const auto& item : (*v)[4]) {
    auto portal = read_portal(item);
    // A single unreadable portal refuses the whole context, so a group is never registered with
    // part of its portals. An empty array passes and gives a group without portals.
    if (!portal) return std::nullopt;
    out.portals.push_back(std::move(*portal));
  }
  return out;
}

std::optional<PortalGroupDeleteContext> read_portal_group_delete_context(const std::optional<std::string>& text) {
  auto v = read_context(text, {"group_id", "pool_name"});
  if (!v) return std::nullopt;
  auto group_id = context_i32((*v)[0]);
  auto pool_name = context_text((*v)[1]);
  if (!group_id || !pool_name) return std::nullopt;
  return PortalGroupDeleteContext{*group_id, std::move(*pool_name)};
}

boost::asio::awaitable<FlowResult> handle_portal_group_create_reply(const SanReplyContext& ctx,
                                                                    const std::string& rpc_id, const json& reply,
                                                                    const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_PORTAL_GROUP";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_PORTAL_GROUP body: {}", compact_json(reply));
  const auto context = read_portal_group_create_context(job.internal);
  // A lost context is answered with an error before the controller's verdict is even looked at,
  // because without group_id there is no record to write. The completed line then shows "-" as the
  // group.
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_PORTAL_GROUP: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-portal-group-create: pending context lost")), pool,
        kTag, rpc_id, job, completed_line(kTag, rpc_id, std::nullopt, false));
  }
  // Must come before the registration: a group the controller did not create would otherwise get a
  // database record with nothing behind it.
  if (!controller_succeeded(reply)) {
    NLOG_WARN(kTarget,
              "SAN_REPLY_PORTAL_GROUP: portal group {} was not created on controller (pool={}), nothing registered "
              "in DB",
              context->group_id, context->pool_name);
    co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                   completed_line(kTag, rpc_id, context->group_id, true));
  }
  std::vector<target::Portal> portals;
  // The context's portals are copied into the entity's own type, in the same order, before the
  // transaction starts.
  for (const auto& p : context->portals) portals.push_back({p.ip, p.port});
  auto registered = co_await pool.tx([&](db::Tx& tx) {
    return target::register_portal_group(tx, context->group_id, context->name, context->pool_guid, portals);
  });
  json answer;
  if (!registered) {
    const auto text = registered.error().text();
    NLOG_ERROR(kTarget,
               "SAN_REPLY_PORTAL_GROUP: DB registration failed: {}; portal group tag={} exists on controller (pool={}) "
               "but is not registered",
               text, context->group_id, context->pool_name);
    answer = san_error_reply(
        rpc_id, error::TargetError::Db(fmt::format("iscsi-portal-group-create: group registration failed: {}", text)));
  } else {
    // The client receives the controller's own data with the id taken from the context. With
    // group_id 5, a reply whose result has only a code yields {"id":5}.
    answer = success_reply(rpc_id, result_data_with_id(reply, context->group_id));
  }
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 completed_line(kTag, rpc_id, context->group_id, false));
}

boost::asio::awaitable<FlowResult> handle_portal_group_delete_reply(const SanReplyContext& ctx,
                                                                    const std::string& rpc_id, const json& reply,
                                                                    const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_PORTAL_GROUP_DELETE";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_PORTAL_GROUP_DELETE body: {}", compact_json(reply));
  const auto context = read_portal_group_delete_context(job.internal);
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_PORTAL_GROUP_DELETE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-portal-group-delete: pending context lost")), pool,
        kTag, rpc_id, job, completed_line(kTag, rpc_id, std::nullopt, false));
  }
  if (!controller_succeeded(reply)) {
    // Only a reply naming the portal group as missing passes on to the database delete. Other
    // failures are forwarded and leave the record, because the group may still be present on the
    // controller.
    if (!reply_reports_portal_group_missing(reply)) {
      NLOG_WARN(kTarget,
                "SAN_REPLY_PORTAL_GROUP_DELETE: portal group {} delete failed on controller (pool={}), group stays in "
                "DB",
                context->group_id, context->pool_name);
      co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                     completed_line(kTag, rpc_id, context->group_id, true));
    }
    NLOG_WARN(kTarget,
              "SAN_REPLY_PORTAL_GROUP_DELETE: portal group {} does not exist on controller (pool={}) — clearing DB "
              "record (drift)",
              context->group_id, context->pool_name);
  }
  auto deleted =
      co_await pool.tx([&](db::Tx& tx) { return target::delete_portal_group_cascade(tx, context->group_id); });
  json answer;
  if (!deleted) {
    const auto text = deleted.error().text();
    NLOG_ERROR(kTarget, "SAN_REPLY_PORTAL_GROUP_DELETE: DB delete failed for group {}: {}", context->group_id, text);
    answer = san_error_reply(
        rpc_id, error::TargetError::Db(fmt::format("iscsi-portal-group-delete: DB delete failed: {}", text)));
  } else {
    // When the controller reported the group missing through an error alone, there is no result
    // data to copy and the client simply gets the id with code 1.
    answer = success_reply(rpc_id, result_data_with_id(reply, context->group_id));
  }
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 completed_line(kTag, rpc_id, context->group_id, false));
}

}  // namespace ndd::callbacks::san::handlers
