/*
 * Settles the controller's replies about initiator groups by pairing the client's answer with the
 * database write that goes with it. Creation confirms a reserved row, or inserts one, and then
 * stores the initiators and networks; deletion removes the group through a cascade. A refusal by
 * the controller is forwarded without registering anything, and a refused creation also gives up
 * the reserved row. The write and its failure handler are separate lambdas that share one flag,
 * which tells the handler whether a duplicate error can concern the group's name.
 */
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
Completion releasing_pending_initiator_group(Completion done, std::int32_t id) {
  // This write is secondary to the answer: its failure callback only logs, so the client still
  // receives what `done` holds.
  return std::move(done).writing_if_possible(
      [id](db::Tx& tx) { return as_write(target::delete_pending_initiator_group(tx, id)); },
      [id](const db::DbError& e) {
        NLOG_ERROR(kLogTarget, "SAN_REPLY_IG_CREATE: pending initiator group {} not released: {}", id, e.text());
      });
}

}  // namespace

// Only the success of the parse counts here; the parsed network is discarded and callers keep the
// original text.
bool is_ip_network(std::string_view text) { return auth::ParsedNetwork::parse(text).has_value(); }

boost::asio::awaitable<Completion> initiator_group_create(const AgentReply& in,
                                                          Decoded<InitiatorGroupCreateContext> context) {
  static constexpr std::string_view kTag = "SAN_REPLY_IG_CREATE";
  NLOG_TRACE(kLogTarget, "SAN_REPLY_IG_CREATE body: {}", publish::masked_body(in.body));
  // The id is lost with the context, so no reserved row can be released from here.
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-initiator-group-create: pending context lost", "ig_id=-");
  const auto line = fmt::format("ig_id={}", context->ig_id);
  // Copied because the write and its failure handler travel with the returned completion and can
  // run after this coroutine's own `context` is gone.
  const InitiatorGroupCreateContext c = *context;
  if (!controller_succeeded(in.body)) {
    NLOG_WARN(kLogTarget,
              "SAN_REPLY_IG_CREATE: initiator group {} ({}) was not created on controller (pool={}), nothing "
              "registered in DB",
              c.ig_id, c.name, c.pool_name);
    // The controller's refusal is the answer, and the release of the reserved name is attached to
    // it.
    co_return releasing_pending_initiator_group(completed(in, kLogTarget, kTag, forwarded_reply(in.body), line, true),
                                                c.ig_id);
  }
  // A netmask that is no network is refused, never dropped: the group would be stored narrower
  // than the client asked and the controller holds it.
  std::vector<std::string> networks;
  std::optional<std::string> bad_netmask;
  for (const auto& n : c.netmasks) {
    if (!is_ip_network(n)) {
      bad_netmask = n;
      break;
    }
    networks.push_back(n);
  }
  // The group's row was reserved (pending) by the method; the reply confirms it with its members.
  // A reply for a job that reserved nothing (an older instance's) inserts the row itself.
  // Only the insert of a group row can break the name key: its violation is the name taken.
  auto row_inserted = std::make_shared<bool>(false);
  // The flag sits behind a shared_ptr because the write sets it and the failure handler, a
  // different lambda, reads it; a plain bool captured by value would give each its own copy. It is
  // reset at the start of the write so that it describes that run alone.
  auto registration = [c, networks = std::move(networks), bad_netmask,
                       row_inserted](db::Tx& tx) -> Result<void, db::DbError> {
    *row_inserted = false;
    // Checked before any statement runs, so a bad netmask confirms and inserts nothing.
    if (bad_netmask) return unexpected(db::DbError::custom(fmt::format("bad netmask: {}", *bad_netmask)));
    auto confirmed = target::confirm_pending_initiator_group(tx, c.ig_id, c.vdc, c.name);
    if (!confirmed) return unexpected(std::move(confirmed.error()));
    // A count of 0 means there was no pending row to confirm. The flag is raised before the
    // insert, because the handler needs it precisely when that insert fails.
    if (*confirmed == 0) {
      *row_inserted = true;
      if (auto r = target::insert_initiator_group(tx, c.ig_id, c.vdc, c.name); !r)
        return unexpected(std::move(r.error()));
    }
    // Runs for a confirmed row and for a freshly inserted one alike, since the reservation covers
    // the group's row but not its members.
    return as_write(target::insert_initiator_group_members(tx, c.ig_id, c.iqns, networks));
  };
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, {{"id", c.ig_id}}), line, false)
      .writing(std::move(registration), [&in, c, line, row_inserted](const db::DbError& e) {
        // Both tests are needed. A duplicate error while the members of a confirmed row are being
        // stored leaves the flag false and is reported as a Db error, not as a name already taken.
        if (*row_inserted && target::is_duplicate_initiator_group_error(e)) {
          NLOG_ERROR(kLogTarget,
                     "SAN_REPLY_IG_CREATE: name '{}' already taken in vdc={} — initiator group tag={} exists on "
                     "controller (pool={}) but is not registered (concurrent create)",
                     c.name, c.vdc, c.ig_id, c.pool_name);
          return completed(in, kLogTarget, kTag,
                           san_error_reply(in.rpc_id, error::TargetError::InitiatorGroupAlreadyExists(c.name)), line,
                           false);
        }
        const auto text = e.text();
        NLOG_ERROR(kLogTarget,
                   "SAN_REPLY_IG_CREATE: DB registration failed: {}; initiator group tag={} ({}) exists on controller "
                   "(pool={}) but is not registered",
                   text, c.ig_id, c.name, c.pool_name);
        // Bad netmasks end up here too: the client reads "group registration failed" followed by
        // the reason, and the reserved name is given up although the controller holds the group.
        return releasing_pending_initiator_group(
            completed(in, kLogTarget, kTag,
                      san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                     "iscsi-initiator-group-create: group registration failed: {}",
                                                     text))),
                      line, false),
            c.ig_id);
      });
}

boost::asio::awaitable<Completion> initiator_group_delete(const AgentReply& in,
                                                          Decoded<InitiatorGroupDeleteContext> context) {
  static constexpr std::string_view kTag = "SAN_REPLY_IG_DELETE";
  NLOG_TRACE(kLogTarget, "SAN_REPLY_IG_DELETE body: {}", publish::masked_body(in.body));
  if (!context)
    co_return context_lost(in, kLogTarget, kTag, "iscsi-initiator-group-delete: pending context lost", "ig_id=-");
  const auto line = fmt::format("ig_id={}", context->ig_id);
  if (!controller_succeeded(in.body)) {
    // Only a reply saying that the group is missing goes on to the delete below. For example, an
    // error message containing "initiator group does not exists" clears the record and is answered
    // with success, whereas any other refusal is forwarded and leaves the rows alone.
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
  const std::int32_t group = context->ig_id;
  // The success answer has an empty data object and is the same whether the controller deleted the
  // group or never had it. If the cascade fails, the handler's Db error replaces it.
  co_return completed(in, kLogTarget, kTag, success_reply(in.rpc_id, json::object()), line, false)
      .writing([group](db::Tx& tx) { return target::delete_initiator_group_cascade(tx, group); },
               [&in, group, line](const db::DbError& e) {
                 const auto text = e.text();
                 NLOG_ERROR(kLogTarget, "SAN_REPLY_IG_DELETE: DB delete failed for group {}: {}", group, text);
                 // The controller_error flag is false because the failure lies in the database,
                 // not in the controller's reply.
                 return completed(in, kLogTarget, kTag,
                                  san_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                                 "iscsi-initiator-group-delete: DB delete failed: {}",
                                                                 text))),
                                  line, false);
               });
}

}  // namespace ndd::callbacks::unified_storage::handlers
