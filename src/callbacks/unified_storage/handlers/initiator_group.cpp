#include "callbacks/unified_storage/handlers/initiator_group.hpp"

#include "auth/network.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers::initiator_group";

// The group's pending row goes when the controller did not create it or it cannot be registered:
// the name is free again. A failure here leaves the row to the reservation sweep.
boost::asio::awaitable<void> release_pending_initiator_group(db::PgPool pool, std::int32_t id) {
  auto released =
      co_await pool.tx([&](db::Tx& tx) { return target::delete_pending_initiator_group(tx, id); });
  if (!released)
    NLOG_ERROR(kLogTarget, "SAN_REPLY_IG_CREATE: pending initiator group {} not released: {}", id,
               released.error().text());
}

}  // namespace

bool is_ip_network(std::string_view text) { return auth::ParsedNetwork::parse(text).has_value(); }

boost::asio::awaitable<Completion> initiator_group_create(const AgentReply& in,
                                                          Decoded<InitiatorGroupCreateContext> context) {
  constexpr std::string_view kTag = "SAN_REPLY_IG_CREATE";
  db::PgPool pool = in.ctx.services.postgres;
  NLOG_TRACE(kLogTarget, "SAN_REPLY_IG_CREATE body: {}", publish::masked_body(in.body));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-initiator-group-create: pending context lost", "ig_id=-");
  const auto line = fmt::format("ig_id={}", context->ig_id);
  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_IG_CREATE: initiator group {} ({}) was not created on controller (pool={}), nothing "
              "registered in DB",
              context->ig_id, context->name, context->pool_name);
    co_await release_pending_initiator_group(pool, context->ig_id);
    co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
  }
  // A netmask that is no network is refused, never dropped: the group would be stored narrower
  // than the client asked and the controller holds it.
  std::vector<std::string> networks;
  std::optional<std::string> bad_netmask;
  for (const auto& n : context->netmasks) {
    if (!is_ip_network(n)) {
      bad_netmask = n;
      break;
    }
    networks.push_back(n);
  }
  // The group's row was reserved (pending) by the method; the reply confirms it with its members.
  // A reply for a job that reserved nothing (an older instance's) inserts the row itself.
  // Only the insert of a group row can break the name key: its violation is the name taken.
  bool row_inserted = false;
  Result<void, db::DbError> registered;
  if (bad_netmask) {
    registered = unexpected(db::DbError::custom(fmt::format("bad netmask: {}", *bad_netmask)));
  } else {
    registered = co_await pool.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
      auto confirmed = target::confirm_pending_initiator_group(tx, context->ig_id, context->vdc, context->name);
      if (!confirmed) return unexpected(std::move(confirmed.error()));
      if (*confirmed == 0) {
        row_inserted = true;
        if (auto r = target::insert_initiator_group(tx, context->ig_id, context->vdc, context->name); !r)
          return unexpected(std::move(r.error()));
      }
      return target::insert_initiator_group_members(tx, context->ig_id, context->iqns, networks);
    });
  }
  json answer;
  if (!registered && row_inserted && target::is_duplicate_initiator_group_error(registered.error())) {
    NLOG_ERROR(kLogTarget,
               "SAN_REPLY_IG_CREATE: name '{}' already taken in vdc={} — initiator group tag={} exists on controller "
               "(pool={}) but is not registered (concurrent create)",
               context->name, context->vdc, context->ig_id, context->pool_name);
    answer = san_error_reply(in.rpc_id, error::TargetError::InitiatorGroupAlreadyExists(context->name));
  } else if (!registered) {
    const auto text = registered.error().text();
    NLOG_ERROR(kLogTarget,
               "SAN_REPLY_IG_CREATE: DB registration failed: {}; initiator group tag={} ({}) exists on controller "
               "(pool={}) but is not registered",
               text, context->ig_id, context->name, context->pool_name);
    co_await release_pending_initiator_group(pool, context->ig_id);
    answer = san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                            "iscsi-initiator-group-create: group registration failed: {}", text)));
  } else {
    answer = success_reply(in.rpc_id, {{"id", context->ig_id}});
  }
  co_return completed(in, kLogTarget, kTag, std::move(answer), line, false);
}

boost::asio::awaitable<Completion> initiator_group_delete(const AgentReply& in,
                                                          Decoded<InitiatorGroupDeleteContext> context) {
  constexpr std::string_view kTag = "SAN_REPLY_IG_DELETE";
  db::PgPool pool = in.ctx.services.postgres;
  NLOG_TRACE(kLogTarget, "SAN_REPLY_IG_DELETE body: {}", publish::masked_body(in.body));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-initiator-group-delete: pending context lost", "ig_id=-");
  const auto line = fmt::format("ig_id={}", context->ig_id);
  if (!controller_succeeded(in.body)) {
    if (!reply_reports_initiator_group_missing(in.body)) {
      NLOG_WARN(kLogTarget,
                "SAN_REPLY_IG_DELETE: initiator group {} delete failed on controller (pool={}), group stays in DB",
                context->ig_id, context->pool_name);
      co_return completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true);
    }
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_IG_DELETE: initiator group {} does not exist on controller (pool={}) — clearing DB record "
              "(drift)",
              context->ig_id, context->pool_name);
  }
  auto deleted = co_await target::delete_initiator_group_cascade(pool, context->ig_id);
  json answer;
  if (!deleted) {
    const auto text = deleted.error().text();
    NLOG_ERROR(kLogTarget, "SAN_REPLY_IG_DELETE: DB delete failed for group {}: {}", context->ig_id, text);
    answer = san_error_reply(
        in.rpc_id, error::TargetError::Db(fmt::format("iscsi-initiator-group-delete: DB delete failed: {}", text)));
  } else {
    answer = success_reply(in.rpc_id, json::object());
  }
  co_return completed(in, kLogTarget, kTag, std::move(answer), line, false);
}

}  // namespace ndd::callbacks::unified_storage::handlers
