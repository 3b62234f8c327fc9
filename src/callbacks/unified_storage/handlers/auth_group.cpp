/*
 * Turns a controller's reply to an authentication-group command into a Completion that carries the
 * client's answer, the closing log line and, once the controller has acted, a database write. The
 * three flows share one order: no readable context ends the flow, then the controller's verdict is
 * checked, and a write is attached only after that. The answer is built before the write, so each
 * write comes with a failure handler that returns a second completion, which reports the error in
 * place of the success. Creation also deals with a pending row, which the reply either confirms or
 * releases.
 */
#include "callbacks/unified_storage/handlers/auth_group.hpp"

#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/volume.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::auth_group";

// The pending group (and its credential) goes when the controller did not create it or it cannot
// be registered. A failure here leaves it to the reservation sweep.
Completion releasing_pending_auth_group(Completion done, std::int32_t id) {
  // The failure callback returns nothing and only logs, so unlike the handlers given to writing()
  // it has no way to replace the answer already held in `done`.
  return std::move(done).writing_if_possible(
      [id](db::Tx& tx) -> Result<void, db::DbError> {
        if (auto r = target::delete_pending_auth_group(tx, id); !r) return unexpected(std::move(r.error()));
        return {};
      },
      [id](const db::DbError& e) {
        NLOG_ERROR(kLogTarget, "SAN_REPLY_AUTH_GROUP_CREATE: pending auth group {} not released: {}", id, e.text());
      });
}

}  // namespace

// The lambdas attached below leave with the returned Completion and so outlive this coroutine's
// frame. That is why they hold copies of the context and of `line`. `in` is captured by reference,
// so the caller's AgentReply must stay alive until the completion has been carried out.
boost::asio::awaitable<Completion> auth_group_create(const AgentReply& in, Decoded<AuthGroupCreateContext> context) {
  static constexpr std::string_view kTag = "SAN_REPLY_AUTH_GROUP_CREATE";
  NLOG_TRACE(kLogTarget, "SAN_REPLY_AUTH_GROUP_CREATE body: {}", publish::masked_body(in.body));
  // Without the context the group id is unknown, so this exit can neither register the group nor
  // release a pending row. The log line shows "-" for the id.
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-auth-group-create: pending context lost", "auth_group=-");
  const auto line = fmt::format("auth_group={}", context->id);
  const AuthGroupCreateContext c = *context;
  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_AUTH_GROUP_CREATE: auth group {} ({}) was not created on controller (pool={}), nothing "
              "registered in DB",
              c.id, c.name, c.pool_name);
    // The client gets the controller's own refusal, and the release of the pending group is
    // attached to that same completion.
    co_return releasing_pending_auth_group(completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true), c.id);
  }
  // The method stored the group and its credential pending; the reply confirms them. A reply for a
  // job that reserved nothing (an older instance's) registers them from the context.
  auto registration = [c](db::Tx& tx) -> Result<void, db::DbError> {
    // The value is a count of confirmed rows. With 1, the write ends at once and the secrets are
    // not inserted again, because they were stored together with the pending group. With 0, the
    // inserts below build the group and its secrets from the context.
    auto confirmed = target::confirm_pending_auth_group(tx, c.id, c.vdc, c.name);
    if (!confirmed) return unexpected(std::move(confirmed.error()));
    if (*confirmed > 0) return {};
    // The group goes in before its secrets, so a name that is already taken ends the write before
    // any secret row is added.
    if (auto r = target::insert_auth_group(tx, c.id, c.name, c.vdc); !r) return unexpected(std::move(r.error()));
    // Each secret row carries the group's id. An empty list leaves a group with no credentials,
    // and the first insert that fails ends the write with its error.
    for (const auto& s : c.secrets) {
      const target::SanAuthSecretRow row{c.id, s.user, s.secret, s.muser, s.msecret};
      if (auto r = target::insert_auth_secret(tx, row); !r) return unexpected(std::move(r.error()));
    }
    return {};
  };
  // The last argument stays false here and in the failure answers below: the controller did its
  // part, so an error from this point on comes from the database.
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, {{"id", c.id}}), line, false)
      .writing(std::move(registration), [&in, c, line](const db::DbError& e) {
        // Tested ahead of the general case so that the client is told the name is taken
        // (AuthGroupAlreadyExists) instead of receiving a Db error with the database's text.
        if (target::is_duplicate_key_error(e)) {
          NLOG_ERROR(kLogTarget,
                     "SAN_REPLY_AUTH_GROUP_CREATE: name '{}' already taken in vdc={} — auth group tag={} exists on "
                     "controller (pool={}) but is not registered (concurrent create)",
                     c.name, c.vdc, c.id, c.pool_name);
          return completed(in, kLogTarget, kTag,
                           san_error_reply(in.rpc_id, error::TargetError::AuthGroupAlreadyExists(c.name)), line, false);
        }
        const auto text = e.text();
        NLOG_ERROR(kLogTarget,
                   "SAN_REPLY_AUTH_GROUP_CREATE: DB registration failed: {}; auth group tag={} ({}) exists on "
                   "controller (pool={}) but is not registered",
                   text, c.id, c.name, c.pool_name);
        // The controller holds the group but the table could not confirm it, so the pending row is
        // released along with the error answer.
        return releasing_pending_auth_group(
            completed(in, kLogTarget, kTag,
                      san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                     "iscsi-auth-group-create: group registration failed: {}", text))),
                      line, false),
            c.id);
      });
}

boost::asio::awaitable<Completion> auth_group_delete(const AgentReply& in, Decoded<AuthGroupDeleteContext> context) {
  static constexpr std::string_view kTag = "SAN_REPLY_AUTH_GROUP_DELETE";
  NLOG_TRACE(kLogTarget, "SAN_REPLY_AUTH_GROUP_DELETE body: {}", publish::masked_body(in.body));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-auth-group-delete: pending context lost", "auth_group=-");
  const auto line = fmt::format("auth_group={}", context->auth_group_id);
  if (!controller_succeeded(in.body)) {
    // A refused delete splits in two. If the reply says the group is missing, as with an error
    // message containing "auth group does not exists", the flow carries on and clears the records,
    // and the client receives a success with code 1. Any other refusal is forwarded and the rows
    // stay, since the controller may still hold the group.
    if (!reply_reports_auth_group_missing(in.body)) {
      NLOG_WARN(kLogTarget,
                "SAN_REPLY_AUTH_GROUP_DELETE: auth group {} delete failed on controller (pool={}), group stays in DB",
                context->auth_group_id, context->pool_name);
      co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
    }
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_AUTH_GROUP_DELETE: auth group {} does not exist on controller (pool={}) — clearing DB record "
              "(drift)",
              context->auth_group_id, context->pool_name);
  }
  const std::int32_t group = context->auth_group_id;
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, json::object()), line, false)
      .writing(
          [group](db::Tx& tx) -> Result<void, db::DbError> {
            // Secrets go before the group they belong to. If this step fails, the write returns
            // before the group's own row is touched.
            if (auto r = target::delete_auth_secrets_of_group(tx, group); !r) return unexpected(std::move(r.error()));
            if (auto r = target::delete_auth_group(tx, group); !r) return unexpected(std::move(r.error()));
            return {};
          },
          [&in, group, line](const db::DbError& e) {
            const auto text = e.text();
            NLOG_ERROR(kLogTarget, "SAN_REPLY_AUTH_GROUP_DELETE: DB delete failed for group {}: {}", group, text);
            // By now the group is gone from the controller, so the answer names the database step
            // as the one that failed and replaces the prepared success.
            return completed(in, kLogTarget, kTag,
                             san_error_reply(in.rpc_id, error::TargetError::Db(
                                                            fmt::format("iscsi-auth-group-delete: DB delete failed: {}", text))),
                             line, false);
          });
}

boost::asio::awaitable<Completion> target_set_auth(const AgentReply& in, Decoded<TargetSetAuthContext> context) {
  static constexpr std::string_view kTag = "SAN_REPLY_TARGET_SET_AUTH";
  NLOG_TRACE(kLogTarget, "SAN_REPLY_TARGET_SET_AUTH body: {}", publish::masked_body(in.body));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-target-set-auth: pending context lost", "qn=- auth_group=-");
  const auto line = fmt::format("qn={} auth_group={}", context->target_qn, context->auth_group_id);
  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget, "SAN_REPLY_TARGET_SET_AUTH: auth group {} was not set on target {} (pool={}), DB unchanged",
              context->auth_group_id, context->target_qn, context->pool_name);
    // No write is attached on this path, which is what keeps the recorded assignment as it was.
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
  }
  const TargetSetAuthContext c = *context;
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, json::object()), line, false)
      .writing(
          [c](db::Tx& tx) -> Result<void, db::DbError> {
            // The result is the number of targets updated. For example, 0 becomes a not_updated
            // error, which sends the flow to the failure handler just as a database error does,
            // while 1 lets the success answer stand.
            auto n = target::set_target_auth_group(tx, c.target_qn, c.auth_group_id);
            if (!n) return unexpected(std::move(n.error()));
            // A target the table does not know was not recorded: the client must not read that as done.
            if (*n == 0) return unexpected(db::DbError::not_updated());
            return {};
          },
          [&in, c, line](const db::DbError& e) {
            const auto text = e.text();
            NLOG_ERROR(kLogTarget,
                       "SAN_REPLY_TARGET_SET_AUTH: DB update failed: {}; auth group {} set on target {} (pool={}) on "
                       "controller but not recorded",
                       text, c.auth_group_id, c.target_qn, c.pool_name);
            // The assignment on the controller is not undone here; the log line above names group,
            // target and pool so that the difference can be traced.
            return completed(in, kLogTarget, kTag,
                             san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                            "iscsi-target-set-auth: assignment record failed: {}", text))),
                             line, false);
          });
}

}  // namespace ndd::callbacks::unified_storage::handlers
