/*
 * Repairs work that an earlier run left open, in two independent parts. The import part lists the
 * recoverable profiles, settles each in a transaction of its own, then empties the local SQLite
 * queue. The request part scans the journal in rounds, asks the request stores whether agent work
 * is still tracked for a row, and writes a time-out outcome where none is. Both log a failure on
 * one row and go on with the next, so a bad row does not hold up the others.
 */
#include "background/startup_recoveries.hpp"

#include <set>

#include "db/entities/api_request/journal.hpp"
#include "db/entities/image_import/runs.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "stores/timeout_scan.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::image_import";

constexpr const char* kClearQueue = "DELETE FROM image_import_store";

}  // namespace

boost::asio::awaitable<Result<void, db::DbError>> terminalize_importing_os_profile(db::PgPool pool, std::string id,
                                                                                 std::string reason,
                                                                                 std::optional<std::string> error) {
  // The lambda captures by reference; the strings are this coroutine's own parameters, so they
  // live in its frame until the transaction has been awaited.
  co_return co_await pool.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
    auto settled = db::entities::image_import::settle_unrun_import(tx, id, reason, error);
    // What the settlement reports on success is dropped: callers learn only whether it failed.
    if (!settled) return unexpected(settled.error());
    return {};
  });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> clear_image_import_queue(db::sqlite::SqlitePool sqlite) {
  auto conn = co_await sqlite.acquire();
  if (!conn) co_return unexpected(error::DispatcherError::DatabaseError(conn.error().text()));
  auto done = co_await conn->execute(kClearQueue);
  if (!done) co_return unexpected(error::DispatcherError::DatabaseError(done.error().text()));
  co_return Result<void, error::DispatcherError>{};
}

boost::asio::awaitable<void> recover_image_imports(db::PgPool pool, db::sqlite::SqlitePool sqlite, std::string owner,
                                                   std::int64_t abandoned_after_secs) {
  auto ids = co_await pool.tx([&](db::Tx& tx) {
    return db::entities::image_import::fetch_recoverable_imports(tx, owner, abandoned_after_secs);
  });
  // A failed fetch skips only the loop; the queue below is cleared either way.
  if (!ids) {
    NLOG_ERROR(kLogTarget, "image-import recovery: fetch importing ids failed: {}", ids.error().text());
  } else {
    for (const auto& id : *ids) {
      // One transaction for each id, so a failure affects that profile alone. The reason is
      // "recovery" and no error text is given.
      auto done = co_await terminalize_importing_os_profile(pool, id, "recovery", std::nullopt);
      if (done)
        NLOG_WARN(kLogTarget, "image-import recovery: terminalized importing os_profile {}", id);
      else
        NLOG_ERROR(kLogTarget, "image-import recovery: terminalize os_profile {} failed: {}", id, done.error().text());
    }
  }
  // Comes after the profiles are settled, and runs even if some of them failed.
  if (auto cleared = co_await clear_image_import_queue(std::move(sqlite)); !cleared)
    NLOG_ERROR(kLogTarget, "image-import recovery: clear queue failed: {}", cleared.error().to_string());
}

namespace {
constexpr std::string_view kLimboLogTarget = "nivaro_dedezu_dispatcher::dispatcher::startup_recoveries";
// What one scan of the journal reads at most.
constexpr std::size_t kUnrepliedBatch = 500;
}  // namespace

boost::asio::awaitable<std::size_t> finalise_requests_in_limbo(db::PgPool pool, const stores::TimeoutScan& scan,
                                                               std::string instance,
                                                               std::chrono::seconds abandoned_after) {
  namespace journal = db::entities::api_request;
  // Rows this call has looked at and left alone. A later scan may return them again, and without
  // this set they would be checked and logged in each round.
  std::set<core::Uuid> kept;
  std::size_t finalised = 0;
  // Fixed once before the loop, so each scan uses the same cut-off. Floored to microseconds, the
  // resolution of a PostgreSQL timestamp.
  const auto abandoned_before =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - abandoned_after;
  for (;;) {
    auto rows = co_await pool.with_connection(
        [&](db::Tx& tx) { return journal::fetch_limbo_candidates(tx, instance, abandoned_before); });
    if (!rows) {
      NLOG_ERROR(kLimboLogTarget, "unanswered request recovery: journal scan failed: {}", rows.error().text());
      // Rows finalised in earlier rounds stay finalised and are counted in the result.
      co_return finalised;
    }
    bool progressed = false;
    for (const auto& row : *rows) {
      if (kept.contains(row.id)) continue;
      const std::string rpc_id = row.id.to_string();
      // Agent work still tracked: its reply, or the periodic time-out, will finish the row.
      auto heartbeat = co_await scan.heartbeat_ts(rpc_id);
      // Only a successful read that finds no heartbeat goes on to the time-out. A failed read is
      // treated like tracked work, since the agent may still answer.
      if (!heartbeat || *heartbeat) {
        if (!heartbeat)
          NLOG_ERROR(kLimboLogTarget, "unanswered request recovery: request store read failed for {}: {}", rpc_id,
                     heartbeat.error().to_string());
        kept.insert(row.id);
        continue;
      }
      const nlohmann::json error_reply =
          jsonrpc::json_rpc_error_value(rpc_id, journal::kTimeoutNoAgentReply, journal::kTimeoutNoAgentReplyMessage);
      // A row whose handler finished but whose reply was never published keeps its outcome.
      auto done = co_await pool.tx([&](db::Tx& tx) -> Result<bool, db::DbError> {
        // Read in the same transaction as the write, because the scan ran earlier and the row may
        // have changed since. False means nothing was finalised: no state found, an outcome
        // already stored, or the update itself reporting false.
        auto state = journal::fetch_reply_state(tx, row.id);
        if (!state) return unexpected(std::move(state.error()));
        if (!*state || (*state)->process_result) return false;
        return journal::fail_request_timeout(tx, row.id, journal::kTimeoutNoAgentReply, error_reply);
      });
      if (!done) {
        NLOG_ERROR(kLimboLogTarget, "unanswered request recovery: finalising {} failed: {}", rpc_id, done.error().text());
        kept.insert(row.id);
        continue;
      }
      if (*done) {
        ++finalised;
        progressed = true;
        NLOG_WARN(kLimboLogTarget, "unanswered request {} ({}) of a previous run finalised as timed out", rpc_id,
                  row.method);
      } else {
        // Neither finalised nor failed; remembered so that later rounds pass over it.
        kept.insert(row.id);
      }
    }
    // A scan of fewer than 500 rows had nothing more to give. A full one is repeated only if this
    // round finalised a row: 500 rows with one finalised lead to another scan, while 500 with none
    // finalised stop here, as the same rows could come back for ever.
    if (rows->size() < kUnrepliedBatch || !progressed) break;
  }
  if (finalised > 0)
    NLOG_INFO(kLimboLogTarget, "unanswered request recovery: {} request(s) of a previous run finalised", finalised);
  co_return finalised;
}

}  // namespace ndd::background
