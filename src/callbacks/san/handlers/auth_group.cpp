/*
 * Finishes three iSCSI flows once the SAN controller has replied: creating an auth group with its
 * secrets, deleting one, and setting one on a target. Each handler decodes the context kept in the
 * job's internal text, looks at the controller's result, brings the tables in line in one
 * transaction, and gives the answer to finish_flow with a callback that logs completion. The
 * controller has acted before the tables change, so a database error at that point leaves the two
 * apart, and the client gets an error. Every path ends in finish_flow.
 */
#include "callbacks/san/handlers/auth_group.hpp"

#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::auth_group";

// Decodes one element of the "secrets" array. The element is written back to text because
// read_context takes text; a value that is neither object nor array is passed as no text at all.
std::optional<AuthSecretRecord> read_secret(const json& value) {
  auto v = read_context(value.is_object() || value.is_array() ? std::optional<std::string>(value.dump()) : std::nullopt,
                        {"user", "secret", "muser", "msecret"});
  if (!v) return std::nullopt;
  auto user = context_text((*v)[0]);
  auto secret = context_text((*v)[1]);
  const auto& muser = (*v)[2];
  const auto& msecret = (*v)[3];
  // The user and secret must be text, while the second pair may each be null or text. Any other
  // type, such as a number in "muser", refuses the whole secret, so it is not mistaken for an
  // absent value.
  if (!user || !secret || (!muser.is_null() && !muser.is_string()) || (!msecret.is_null() && !msecret.is_string()))
    return std::nullopt;
  return AuthSecretRecord{std::move(*user), std::move(*secret), context_text(muser), context_text(msecret)};
}

// The completed line of each flow, under this file's target.
std::function<void(std::int32_t)> completed_line(std::string_view tag, const std::string& rpc_id,
                                                 std::optional<std::int32_t> group, bool controller_error) {
  // The callback refers to the caller's rpc_id instead of copying it, so that string must live
  // until the callback has run; the handlers here await finish_flow while they still hold it. The
  // tag is a view as well, and the callers pass literals.
  return [tag, &rpc_id, group, controller_error](std::int32_t code) {
    NLOG_INFO(kTarget, "{}: completed rpc_id={} auth_group={} completion={} controller_error={}", tag, rpc_id,
              string_or_dash(group), code, controller_error);
  };
}

}  // namespace

// The values come back in the order of the key list, so an index below is a position in that list:
// 4 is "secrets". Changing the list means changing the indexes.
std::optional<AuthGroupCreateContext> read_auth_group_create_context(const std::optional<std::string>& text) {
  auto v = read_context(text, {"vdc", "id", "pool_name", "name", "secrets"});
  if (!v) return std::nullopt;
  auto vdc = context_i32((*v)[0]);
  auto id = context_i32((*v)[1]);
  auto pool_name = context_text((*v)[2]);
  auto name = context_text((*v)[3]);
  if (!vdc || !id || !pool_name || !name || !(*v)[4].is_array()) return std::nullopt;
  AuthGroupCreateContext out{*vdc, *id, std::move(*pool_name), std::move(*name), {}};
  for (const auto& item : (*v)[4]) {
    auto secret = read_secret(item);
    // One unreadable secret refuses the entire context, so a group is not registered with only
    // part of its secrets. An empty array is accepted and gives a group without any.
    if (!secret) return std::nullopt;
    out.secrets.push_back(std::move(*secret));
  }
  return out;
}

// The pool name serves only the handler's log lines, yet a context without it is refused like one
// without the id.
std::optional<AuthGroupDeleteContext> read_auth_group_delete_context(const std::optional<std::string>& text) {
  auto v = read_context(text, {"auth_group_id", "pool_name"});
  if (!v) return std::nullopt;
  auto id = context_i32((*v)[0]);
  auto pool_name = context_text((*v)[1]);
  if (!id || !pool_name) return std::nullopt;
  return AuthGroupDeleteContext{*id, std::move(*pool_name)};
}

// All three values are required. The target name and the group id drive the update; the pool name
// is used for logging.
std::optional<TargetSetAuthContext> read_target_set_auth_context(const std::optional<std::string>& text) {
  auto v = read_context(text, {"target_qn", "auth_group_id", "pool_name"});
  if (!v) return std::nullopt;
  auto qn = context_text((*v)[0]);
  auto id = context_i32((*v)[1]);
  auto pool_name = context_text((*v)[2]);
  if (!qn || !id || !pool_name) return std::nullopt;
  return TargetSetAuthContext{std::move(*qn), *id, std::move(*pool_name)};
}

// The group enters the tables only after the controller has confirmed it, under the id and name
// that the context carried. The client gets the new id, the controller's own error, or an error
// about the context or the registration.
boost::asio::awaitable<FlowResult> handle_auth_group_create_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                  const json& reply, const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_AUTH_GROUP_CREATE";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_AUTH_GROUP_CREATE body: {}", compact_json(reply));
  const auto context = read_auth_group_create_context(job.internal);
  // Without the context there is nothing to register, so the controller's result is not even
  // looked at: the client gets a database error, and the completed line shows a dash for the
  // group.
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_AUTH_GROUP_CREATE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-auth-group-create: pending context lost")), pool,
        kTag, rpc_id, job, completed_line(kTag, rpc_id, std::nullopt, false));
  }
  // The controller's error is forwarded as it came, and the flag in the completed line is true on
  // this path only.
  if (!controller_succeeded(reply)) {
    NLOG_WARN(kTarget,
              "SAN_REPLY_AUTH_GROUP_CREATE: auth group {} ({}) was not created on controller (pool={}), nothing "
              "registered in DB",
              context->id, context->name, context->pool_name);
    co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                   completed_line(kTag, rpc_id, context->id, true));
  }
  // The group row goes in before the secrets that carry its id. All of it is one transaction, so
  // if the third secret fails, the group and the first two secrets are not kept either.
  auto registered = co_await pool.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    if (auto r = target::insert_auth_group(tx, context->id, context->name, context->vdc); !r)
      return unexpected(std::move(r.error()));
    for (const auto& s : context->secrets) {
      const target::SanAuthSecretRow row{context->id, s.user, s.secret, s.muser, s.msecret};
      if (auto r = target::insert_auth_secret(tx, row); !r) return unexpected(std::move(r.error()));
    }
    return {};
  });
  json answer;
  // Has to come before the general branch, which would also take this error. The client thus
  // learns that the name is taken, instead of getting a plain database error.
  if (!registered && target::is_duplicate_key_error(registered.error())) {
    NLOG_ERROR(kTarget,
               "SAN_REPLY_AUTH_GROUP_CREATE: name '{}' already taken in vdc={} — auth group tag={} exists on "
               "controller (pool={}) but is not registered (concurrent create)",
               context->name, context->vdc, context->id, context->pool_name);
    answer = san_error_reply(rpc_id, error::TargetError::AuthGroupAlreadyExists(context->name));
  } else if (!registered) {
    const auto text = registered.error().text();
    NLOG_ERROR(kTarget,
               "SAN_REPLY_AUTH_GROUP_CREATE: DB registration failed: {}; auth group tag={} ({}) exists on controller "
               "(pool={}) but is not registered",
               text, context->id, context->name, context->pool_name);
    answer = san_error_reply(
        rpc_id, error::TargetError::Db(fmt::format("iscsi-auth-group-create: group registration failed: {}", text)));
  } else {
    answer = success_reply(rpc_id, {{"id", context->id}});
  }
  // The flag stays false even when the registration failed, since it speaks of the controller
  // alone; the completion code is what tells the outcomes apart.
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 completed_line(kTag, rpc_id, context->id, false));
}

// Removes the rows when the controller has deleted the group or reports that it has no such group.
// After any other controller error the rows stay.
boost::asio::awaitable<FlowResult> handle_auth_group_delete_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                  const json& reply, const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_AUTH_GROUP_DELETE";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_AUTH_GROUP_DELETE body: {}", compact_json(reply));
  const auto context = read_auth_group_delete_context(job.internal);
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_AUTH_GROUP_DELETE: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-auth-group-delete: pending context lost")), pool,
        kTag, rpc_id, job, completed_line(kTag, rpc_id, std::nullopt, false));
  }
  if (!controller_succeeded(reply)) {
    // A missing group is already the state the client asked for, so this case falls through to the
    // database delete and can still end in success. Returning here instead would leave a row that
    // no later delete could clear, as the controller would give the same reply each time.
    if (!reply_reports_auth_group_missing(reply)) {
      NLOG_WARN(kTarget,
                "SAN_REPLY_AUTH_GROUP_DELETE: auth group {} delete failed on controller (pool={}), group stays in DB",
                context->auth_group_id, context->pool_name);
      co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                     completed_line(kTag, rpc_id, context->auth_group_id, true));
    }
    NLOG_WARN(kTarget,
              "SAN_REPLY_AUTH_GROUP_DELETE: auth group {} does not exist on controller (pool={}) — clearing DB record "
              "(drift)",
              context->auth_group_id, context->pool_name);
  }
  // Runs in the reverse order of creation, secrets first and the group last. If the group's delete
  // fails, the transaction keeps the secrets too, so the group does not remain without them.
  auto deleted = co_await pool.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    if (auto r = target::delete_auth_secrets_of_group(tx, context->auth_group_id); !r)
      return unexpected(std::move(r.error()));
    if (auto r = target::delete_auth_group(tx, context->auth_group_id); !r) return unexpected(std::move(r.error()));
    return {};
  });
  json answer;
  if (!deleted) {
    const auto text = deleted.error().text();
    NLOG_ERROR(kTarget, "SAN_REPLY_AUTH_GROUP_DELETE: DB delete failed for group {}: {}", context->auth_group_id, text);
    answer = san_error_reply(rpc_id,
                             error::TargetError::Db(fmt::format("iscsi-auth-group-delete: DB delete failed: {}", text)));
  } else {
    answer = success_reply(rpc_id, json::object());
  }
  // Also reached when the controller reported the group missing, so that case is logged with
  // controller_error=false.
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 completed_line(kTag, rpc_id, context->auth_group_id, false));
}

// Records on the target's row the group that the controller has just set; a controller error of
// any kind leaves the row as it was.
boost::asio::awaitable<FlowResult> handle_target_set_auth_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                const json& reply, const JobRecord& job) {
  constexpr std::string_view kTag = "SAN_REPLY_TARGET_SET_AUTH";
  db::PgPool pool = ctx.services.postgres;
  NLOG_TRACE(kTarget, "SAN_REPLY_TARGET_SET_AUTH body: {}", compact_json(reply));
  const auto context = read_target_set_auth_context(job.internal);
  // Builds the completed line here because it names the target as well, which completed_line does
  // not. The target name is moved into the callback, while rpc_id is held by reference and must
  // outlive it.
  auto line = [&](std::optional<std::string> qn, std::optional<std::int32_t> group, bool controller_error) {
    return [&rpc_id, qn = std::move(qn), group, controller_error](std::int32_t code) {
      NLOG_INFO(kTarget,
                "SAN_REPLY_TARGET_SET_AUTH: completed rpc_id={} qn={} auth_group={} completion={} controller_error={}",
                rpc_id, string_or_dash(qn), string_or_dash(group), code, controller_error);
    };
  };
  if (!context) {
    NLOG_ERROR(kTarget, "SAN_REPLY_TARGET_SET_AUTH: corrupt or missing pending context, rpc_id={}", rpc_id);
    co_return co_await finish_flow(
        ctx, san_error_reply(rpc_id, error::TargetError::Db("iscsi-target-set-auth: pending context lost")), pool, kTag,
        rpc_id, job, line(std::nullopt, std::nullopt, false));
  }
  if (!controller_succeeded(reply)) {
    NLOG_WARN(kTarget, "SAN_REPLY_TARGET_SET_AUTH: auth group {} was not set on target {} (pool={}), DB unchanged",
              context->auth_group_id, context->target_qn, context->pool_name);
    co_return co_await finish_flow(ctx, forwarded_reply(reply), pool, kTag, rpc_id, job,
                                   line(context->target_qn, context->auth_group_id, true));
  }
  auto updated = co_await pool.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    // The call yields the number of rows changed, so success alone does not prove that the target
    // was found.
    auto n = target::set_target_auth_group(tx, context->target_qn, context->auth_group_id);
    if (!n) return unexpected(std::move(n.error()));
    // A target the table does not know was not recorded: the client must not read that as done.
    if (*n == 0) return unexpected(db::DbError::not_updated());
    return {};
  });
  json answer;
  // Takes both a failed statement and an update that matched no row. With 0 rows the client gets
  // "assignment record failed" although the controller already uses the group, and the log line
  // keeps the group, target and pool needed to reconcile them.
  if (!updated) {
    const auto text = updated.error().text();
    NLOG_ERROR(kTarget,
               "SAN_REPLY_TARGET_SET_AUTH: DB update failed: {}; auth group {} set on target {} (pool={}) on "
               "controller but not recorded",
               text, context->auth_group_id, context->target_qn, context->pool_name);
    answer = san_error_reply(
        rpc_id, error::TargetError::Db(fmt::format("iscsi-target-set-auth: assignment record failed: {}", text)));
  } else {
    answer = success_reply(rpc_id, json::object());
  }
  co_return co_await finish_flow(ctx, std::move(answer), pool, kTag, rpc_id, job,
                                 line(context->target_qn, context->auth_group_id, false));
}

}  // namespace ndd::callbacks::san::handlers
