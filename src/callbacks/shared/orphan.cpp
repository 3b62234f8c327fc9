/*
 * Files a reply that no longer has a pending record under the journal row of the request it
 * answers, and closes that request first if it is still open. The steps run as separate
 * transactions: read the row's state, finalise when needed, then store the late reply. Each
 * failure is logged; a failed state read ends the work, whereas a failed finalisation does not
 * stop the reply from being stored. The lock adapter lets the time-out finaliser use the same
 * per-request locks as the reply path.
 */
#include "callbacks/shared/orphan.hpp"

#include <chrono>
#include <optional>

#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "road/instance.hpp"
#include "stores/rpc_locks.hpp"
#include "background/async_timeout.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks {

namespace {

namespace journal = db::entities::api_request;
using ::nivaro_observability::Level;
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";

}  // namespace

background::RequestLockOps request_lock_ops(stores::RpcLocks& locks) {
  // Members are destroyed in reverse order of declaration, so the guard has to stay declared after
  // the handle.
  struct Hold {
    stores::RpcLockHandle handle;
    stores::RpcLockGuard guard;  // released before the handle goes
  };
  return background::RequestLockOps{
      .try_lock = [&locks](const std::string& rpc_id,
                           const boost::asio::any_io_executor& executor) -> std::shared_ptr<void> {
        auto handle = locks.entry(rpc_id, executor);
        auto guard = handle.try_acquire();
        // A null pointer tells the finaliser that somebody else holds this request's lock; it does
        // not wait for it.
        if (!guard) return nullptr;
        // shared_ptr<void> remembers how to destroy a Hold, so dropping the last copy releases the
        // lock.
        return std::make_shared<Hold>(Hold{std::move(handle), std::move(*guard)});
      },
      .forget = [&locks](const std::string& rpc_id) { locks.remove(rpc_id); },
  };
}

boost::asio::awaitable<void> record_orphan_reply(db::PgPool pool, const config::Config& config, std::string rpc_id,
                                                 nlohmann::json reply, std::string context,
                                                 const background::FinalizeDeps* finalize) {
  // An rpc_id that is not a UUID cannot name a journal row, so there is nothing to look up or
  // store.
  const auto id = core::Uuid::parse(rpc_id);
  if (!id) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}}),
              "record_orphan_reply: non-UUID rpc_id, ignoring");
    co_return;
  }
  const std::string instance = road::instance_name(config);
  // Floored to microseconds, the resolution of PostgreSQL timestamps. With abandoned_after_secs at
  // 600, the cutoff lies ten minutes before now.
  const auto abandoned_before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                                std::chrono::seconds(background::async_timeout_settings(config).abandoned_after_secs());
  auto state = co_await pool.tx(
      [&](db::Tx& tx) { return journal::fetch_claimed_reply_state(tx, *id, instance, abandoned_before); });
  if (!state) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}, {"error", state.error().text()}}),
              "record_orphan_reply: fetch_reply_state failed");
    co_return;
  }
  if (!*state) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}}),
              "record_orphan_reply: reply for unknown request, ignoring");
    co_return;
  }
  // This test has to precede both the finalisation and the late reply, as either would write to a
  // row that another instance may still complete.
  if (!(*state)->finishable) {
    NLOG_WITH(Level::Warn, kLogTarget,
              ({{"rpc_id", rpc_id}, {"context", context}, {"owner", (*state)->owner.value_or("-")}}),
              "record_orphan_reply: reply for a request another instance claimed, left to it");
    co_return;
  }
  const auto& reply_state = (*state)->state;
  // Either sign is enough: an outcome may be recorded before its answer went out. Such a row is
  // not finalised again, but still gets the late reply below.
  if (reply_state.replied.value_or(false) || reply_state.process_result) {
    NLOG_WITH(Level::Warn, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}}),
              "record_orphan_reply: late reply after request already finalized");
  } else {
    NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}}),
              "record_orphan_reply: reply arrived for a tracked-but-unfinalized request");
    if (finalize) {
      // The row is fetched anew in the form the finaliser takes; an empty list leaves nothing to
      // finalise.
      auto rows = co_await pool.tx([&](db::Tx& tx) { return journal::fetch_unreplied_by_ids(tx, {*id}); });
      if (!rows) {
        NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}, {"error", rows.error().text()}}),
                  "record_orphan_reply: fetch_unreplied_by_ids failed");
      } else {
        // LockHeld::Yes is a promise made for the caller: whoever passes `finalize` must already
        // hold this rpc_id's reply lock.
        for (const auto& row : *rows)
          co_await background::finalize_stale_request(*finalize, pool, row, background::FinalizeReason::OrphanReply,
                                                      background::LockHeld::Yes);
      }
    } else {
      const nlohmann::json error_reply = jsonrpc::json_rpc_error_value(
          rpc_id, journal::kReplyWithoutTrackedRequest, journal::kReplyWithoutTrackedRequestMessage);
      // The guarded update refuses a row a real callback answered meanwhile.
      auto finalised = co_await pool.tx([&](db::Tx& tx) {
        return journal::fail_request_timeout(tx, *id, journal::kReplyWithoutTrackedRequest, error_reply);
      });
      if (!finalised)
        NLOG_WITH(Level::Error, kLogTarget,
                  ({{"rpc_id", rpc_id}, {"context", context}, {"error", finalised.error().text()}}),
                  "record_orphan_reply: finalisation failed");
    }
  }
  // Reached from both branches, and also after a finalisation that failed, so the agent's reply is
  // kept whatever became of the request.
  auto late = co_await pool.tx([&](db::Tx& tx) { return journal::record_late_reply(tx, *id, reply); });
  if (!late)
    NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"context", context}, {"error", late.error().text()}}),
              "record_orphan_reply: record_late_reply failed");
}

}  // namespace ndd::callbacks
