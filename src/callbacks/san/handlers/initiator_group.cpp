/*
 * Settles the database side of initiator group creation and deletion once the storage controller
 * has answered. Each handler rebuilds the request from the text kept in job.internal, weighs the
 * controller's verdict, changes the database only where that verdict allows it, and picks one
 * reply. Every path then ends in finish_flow, which journals the reply, answers a waiting client
 * and removes the job. The controller has already acted by the time the database is touched, so a
 * database failure is reported to the client and not undone on the controller.
 */
#include "callbacks/san/handlers/initiator_group.hpp"

#include "auth/network.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::initiator_group";

// The returned function holds rpc_id by reference and tag as a view, so both must outlive it. They
// do because the handler stays suspended in finish_flow until the line is written, and the tags
// are string literals. controller_error is true only where the controller's own failure is
// forwarded; a lost context or a database error logs false and shows in the completion code
// instead.
std::function<void(std::int32_t)> completed_line(std::string_view tag, const std::string& rpc_id,
                                                 std::optional<std::int32_t> group, bool controller_error) {
  return [tag, &rpc_id, group, controller_error](std::int32_t code) {
    NLOG_INFO(kTarget, "{}: completed rpc_id={} ig_id={} completion={} controller_error={}", tag, rpc_id,
              string_or_dash(group), code, controller_error);
  };
}

}  // namespace

bool is_ip_network(std::string_view text) { return auth::ParsedNetwork::parse(text).has_value(); }

std::optional<InitiatorGroupCreateContext> read_initiator_group_create_context(const std::optional<std::string>& text) {
  // The order of these names fixes the indexes below and is also the order expected of a context
  // stored as a JSON array, so a name and its index must move together. read_context gives one
  // entry per name: (*v)[5] exists even when the text has no netmasks, and is then null.
  auto v = read_context(text, {"vdc", "ig_id", "pool_name", "name", "iqns", "netmasks"});
  if (!v) return std::nullopt;
  auto vdc = context_i32((*v)[0]);
  auto ig_id = context_i32((*v)[1]);
  auto pool_name = context_text((*v)[2]);
  auto name = context_text((*v)[3]);
  auto iqns = context_text_list((*v)[4]);
  auto netmasks = context_text_list((*v)[5]);
  // All six members are required, yet both lists may be empty: [] reads as an empty list, while
  // null or a list holding one number refuses the whole context.
  if (!vdc || !ig_id || !pool_name || !name || !iqns || !netmasks) return std::nullopt;
  return InitiatorGroupCreateContext{*vdc,      *ig_id, std::move(*pool_name), std::move(*name), std::move(*iqns),
                                     std::move(*netmasks)};
}

std::optional<InitiatorGroupDeleteContext> read_initiator_group_delete_context(const std::optional<std::string>& text) {
  // The delete flow uses pool_name in its log lines alone, but a context without it is refused
  // just like one without ig_id.
  auto v = read_context(text, {"ig_id", "pool_name"});
  if (!v) return std::nullopt;
  auto ig_id = context_i32((*v)[0]);
  auto pool_name = context_text((*v)[1]);
  if (!ig_id || !pool_name) return std::nullopt;
  return InitiatorGroupDeleteContext{*ig_id, std::move(*pool_name)};
}

boost::asio::awaitable<FlowResult> handle_initiator_group_create_reply(const SanReplyContext& ctx,
                                                                       const std::string& rpc_id, const json& reply,
                                                                       const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_IG_CREATE";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_IG_CREATE body: {}", compact_json(reply));
  const auto context = read_initiator_group_create_context(job.internal);
  // Without the context the group's id and name are unknown, so nothing can be registered even if
  // the controller did create the group. The flow is still finished, so that a waiting client gets
  // an error and the job is removed.
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_IG_CREATE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-initiator-group-create: pending context lost")),
        pool, kTag, rpc_id, job, completed_line(kTag, rpc_id, std::nullopt, false));
  }
  if (!controller_succeeded(reply)) {
    NLOG_WARN(kTarget,
              "SAN_REPLY_IG_CREATE: initiator group {} ({}) was not created on controller (pool={}), nothing "
              "registered in DB",
              context->ig_id, context->name, context->pool_name);
    co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                   completed_line(kTag, rpc_id, context->ig_id, true));
  }
  // A netmask that is no network was never usable on the controller either; it is left out.
  std::vector<std::string> networks;
  for (const auto& n : context->netmasks)
    if (is_ip_network(n)) networks.push_back(n);
  auto created = co_await target::create_initiator_group(pool, context->ig_id, context->name, context->vdc,
                                                         context->iqns, std::move(networks));
  json answer;
  // The boolean inside the result means that the name was already taken, not that the insert
  // worked. Three cases follow: a value of true is a conflict, no value is a database failure, and
  // a value of false is the successful registration.
  if (created && *created) {
    NLOG_ERROR(kTarget,
               "SAN_REPLY_IG_CREATE: name '{}' already taken in vdc={} — initiator group tag={} exists on controller "
               "(pool={}) but is not registered (concurrent create)",
               context->name, context->vdc, context->ig_id, context->pool_name);
    answer = san_error_reply(rpc_id, error::TargetError::InitiatorGroupAlreadyExists(context->name));
  } else if (!created) {
    const auto text = created.error().text();
    NLOG_ERROR(kTarget,
               "SAN_REPLY_IG_CREATE: DB registration failed: {}; initiator group tag={} ({}) exists on controller "
               "(pool={}) but is not registered",
               text, context->ig_id, context->name, context->pool_name);
    answer = san_error_reply(rpc_id, error::TargetError::Db(
                                         fmt::format("iscsi-initiator-group-create: group registration failed: {}", text)));
  } else {
    answer = success_reply(rpc_id, {{"id", context->ig_id}});
  }
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 completed_line(kTag, rpc_id, context->ig_id, false));
}

boost::asio::awaitable<FlowResult> handle_initiator_group_delete_reply(const SanReplyContext& ctx,
                                                                       const std::string& rpc_id, const json& reply,
                                                                       const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_IG_DELETE";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_IG_DELETE body: {}", compact_json(reply));
  const auto context = read_initiator_group_delete_context(job.internal);
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_IG_DELETE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-initiator-group-delete: pending context lost")),
        pool, kTag, rpc_id, job, completed_line(kTag, rpc_id, std::nullopt, false));
  }
  if (!controller_succeeded(reply)) {
    // A group the controller no longer knows counts as deleted: the code falls through to the
    // database delete and can still answer with success. Any other failure returns here and keeps
    // the record, since the group may still exist on the controller.
    if (!reply_reports_initiator_group_missing(reply)) {
      NLOG_WARN(kTarget,
                "SAN_REPLY_IG_DELETE: initiator group {} delete failed on controller (pool={}), group stays in DB",
                context->ig_id, context->pool_name);
      co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                     completed_line(kTag, rpc_id, context->ig_id, true));
    }
    NLOG_WARN(kTarget,
              "SAN_REPLY_IG_DELETE: initiator group {} does not exist on controller (pool={}) — clearing DB record "
              "(drift)",
              context->ig_id, context->pool_name);
  }
  auto deleted = co_await target::delete_initiator_group_cascade(pool, context->ig_id);
  json answer;
  if (!deleted) {
    const auto text = deleted.error().text();
    NLOG_ERROR(kTarget, "SAN_REPLY_IG_DELETE: DB delete failed for group {}: {}", context->ig_id, text);
    answer = san_error_reply(
        rpc_id, error::TargetError::Db(fmt::format("iscsi-initiator-group-delete: DB delete failed: {}", text)));
  } else {
    answer = success_reply(rpc_id, json::object());
  }
  // The logged completion is taken from the answer: 1 after a successful delete, otherwise the
  // error's code. controller_error is false here even when the controller reported the group as
  // missing.
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 completed_line(kTag, rpc_id, context->ig_id, false));
}

}  // namespace ndd::callbacks::san::handlers
