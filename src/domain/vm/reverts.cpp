/*
 * Undoes what was written to a VM's row ahead of its agent's answer, using the values saved in the
 * request's records. For the wanted status and the node binding, a builder parses the saved
 * context and returns a function to run on a transaction of the caller's; the matching coroutine
 * builds the same function and runs it on a pool connection. A changed VM setting goes through
 * `restore_prev_vm_setting` instead. The coroutines return nothing, so a failure shows only in the
 * log.
 */
#include "domain/vm/reverts.hpp"

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/tx.hpp"

#include "db/entities/vm/admin_status.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::domain::vm {

namespace {

namespace vm = db::entities::vm;
using ::nivaro_observability::Level;
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";

}  // namespace

namespace {

// The wanted status (and node binding) back to the saved context's; its lines once it ran.
Result<void, db::DbError> revert_admin_status(db::Tx& tx, const stores::contexts::PrevAdminStatusContext& saved,
                                              const std::string& caller, std::int32_t vm_id,
                                              std::int32_t speculative) {
  // A saved node decides the statement: with one, status and node columns go back together;
  // without one, only the status does. Either statement is also given the speculative status, so
  // with a saved status 0 and a speculative 1, a row that no longer holds 1 is left alone.
  const bool with_node = saved.prev_node.has_value();
  auto changed = with_node ? vm::restore_vm_node_binding(tx, vm_id, saved.prev_admin_status, saved.prev_node->rhost,
                                                         saved.prev_node->last_node, speculative)
                           : vm::revert_vm_admin_status(tx, vm_id, saved.prev_admin_status, speculative);
  if (!changed) {
    NLOG_WITH(Level::Error, kLogTarget,
              ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", changed.error().text()}}),
              "revert_speculative_admin_status: failed");
    // Logged here with the caller's name and also handed back, so that the transaction it runs in
    // can fail. Callers need not log it again.
    return unexpected(std::move(changed.error()));
  }
  if (*changed) {
    NLOG_WITH(Level::Debug, kLogTarget,
              ({{"context", caller},
                {"vm_id", std::int64_t{vm_id}},
                {"prev", std::int64_t{saved.prev_admin_status}},
                {"restored_node_binding", with_node}}),
              "revert_speculative_admin_status: restored");
  } else {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_admin_status: wanted state already changed, left as is");
  }
  // A row left as is counts as success too: a newer request owns the status by then, and the
  // caller's other work should go on.
  return {};
}

Result<void, db::DbError> restore_binding(db::Tx& tx, const stores::contexts::PrevNodeBinding& binding,
                                          const std::string& caller, std::int32_t vm_id, std::int32_t status) {
  // The status is passed twice, as the value to write and as the value the row must hold. With
  // status 5 the row must hold 5 and keeps 5, so only the node columns change.
  auto changed = vm::restore_vm_node_binding(tx, vm_id, status, binding.rhost, binding.last_node, status);
  if (!changed) {
    NLOG_WITH(Level::Error, kLogTarget,
              ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", changed.error().text()}}),
              "restore_speculative_node_binding: failed");
    return unexpected(std::move(changed.error()));
  }
  if (*changed) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "restore_speculative_node_binding: node binding restored");
  } else {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "restore_speculative_node_binding: status already changed, binding left as is");
  }
  return {};
}

}  // namespace

std::optional<SpeculativeRevert> speculative_admin_status_revert(const std::optional<std::string>& internal,
                                                                  std::string_view context, std::int32_t vm_id,
                                                                  std::int32_t speculative) {
  // The function returned below may run after the caller's text is gone, so it needs a string of
  // its own instead of the view.
  const std::string caller(context);
  const auto saved = stores::contexts::parse_prev_admin_status_context(internal);
  if (!saved) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_admin_status: no prev wanted state in job record, state left as is");
    // No function means there is nothing to undo; callers have to test for it before running the
    // result.
    return std::nullopt;
  }
  // Everything is captured by value, and the record is parsed now rather than when the function
  // runs, so `internal` need not outlive this call.
  return SpeculativeRevert([saved = *saved, caller, vm_id, speculative](db::Tx& tx) {
    return revert_admin_status(tx, saved, caller, vm_id, speculative);
  });
}

std::optional<SpeculativeRevert> speculative_node_binding_restore(const std::optional<std::string>& internal,
                                                                   std::string_view context, std::int32_t vm_id,
                                                                   std::int32_t status) {
  const std::string caller(context);
  const auto saved = stores::contexts::parse_prev_admin_status_context(internal);
  // Stricter than the status revert: a saved context without a node is enough there, but here it
  // leaves nothing to restore.
  if (!saved || !saved->prev_node) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "restore_speculative_node_binding: no node binding in job record, binding left as is");
    return std::nullopt;
  }
  // Only the binding is taken along. The saved status plays no part, because this path leaves the
  // status where it is.
  return SpeculativeRevert([binding = *saved->prev_node, caller, vm_id, status](db::Tx& tx) {
    return restore_binding(tx, binding, caller, vm_id, status);
  });
}

boost::asio::awaitable<void> revert_speculative_admin_status(const std::optional<std::string>& internal,
                                                             std::string_view context, db::PgPool pool,
                                                             std::int32_t vm_id, std::int32_t speculative) {
  auto revert = speculative_admin_status_revert(internal, context, vm_id, speculative);
  if (!revert) co_return;
  // Tells a failed statement from a connection that was never had. The function logs its own
  // failures, so without this flag a failed statement would be logged twice.
  bool ran = false;
  auto done = co_await pool.with_connection([&](db::Tx& tx) {
    ran = true;
    return (*revert)(tx);
  });
  // Reached with an error and `ran` still false when, for example, the pool gave no connection;
  // nothing has been logged for that yet.
  if (!done && !ran)
    NLOG_WITH(Level::Error, kLogTarget,
              ({{"context", std::string(context)}, {"vm_id", std::int64_t{vm_id}}, {"error", done.error().text()}}),
              "revert_speculative_admin_status: failed");
}

boost::asio::awaitable<void> restore_speculative_node_binding(const std::optional<std::string>& internal,
                                                              std::string_view context, db::PgPool pool,
                                                              std::int32_t vm_id, std::int32_t status) {
  auto restore = speculative_node_binding_restore(internal, context, vm_id, status);
  if (!restore) co_return;
  // Same use as in the status revert: set once the function starts, from when on it does its own
  // logging.
  bool ran = false;
  auto done = co_await pool.with_connection([&](db::Tx& tx) {
    ran = true;
    return (*restore)(tx);
  });
  if (!done && !ran)
    NLOG_WITH(Level::Error, kLogTarget,
              ({{"context", std::string(context)}, {"vm_id", std::int64_t{vm_id}}, {"error", done.error().text()}}),
              "restore_speculative_node_binding: failed");
}

// Unlike the two above, this one reads the carrier of the vi record, not the job record's context,
// and offers no form for a caller's transaction.
boost::asio::awaitable<void> revert_speculative_vm_setting(db::PgPool pool, std::string_view context,
                                                           const std::optional<nlohmann::json>& carrier,
                                                           std::int32_t vm_id) {
  const std::string caller(context);
  const auto saved = stores::contexts::PrevVmSetting::from_carrier(carrier);
  // Without a saved previous value there is nothing to write back, so no connection is asked for.
  if (!saved) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_vm_setting: no carrier in vi record, setting left as is");
    co_return;
  }
  auto changed = co_await restore_prev_vm_setting(pool, *saved, vm_id);
  if (!changed) {
    // `restore_prev_vm_setting` hands a database error back without logging it, so this is the one
    // line that reports it.
    NLOG_WITH(Level::Error, kLogTarget,
              ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", changed.error().text()}}),
              "REVERT_SETTING: revert failed");
  } else if (*changed) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_vm_setting: restored previous value");
  } else {
    // Also reached for a disk guid that is no decimal number, which gives false after an error
    // line of its own.
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "revert_speculative_vm_setting: value already changed, left as is");
  }
}

}  // namespace ndd::domain::vm
