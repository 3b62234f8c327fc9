/*
 * Recomputes the hash chain of the stored security events and compares it with the stored hashes.
 * start_verification takes a run lock on the database server, plans id ranges and inserts the
 * run's row. run_verification then has verify_all_chunks give each range to a worker while a
 * reporter writes the progress, and closes the row by the combined outcome. Workers and reporter
 * share the run's slots through atomics. The run lock is given back after the row is dealt with,
 * so recover_stale_verifications, which needs that lock free, does not take a live run for a stale
 * one.
 */
#include "security_log/security_verify.hpp"

#include <algorithm>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "security_log/security_log_state.hpp"
#include "db/entities/security/settings.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::security_log {

namespace asio = boost::asio;
namespace ent = db::entities::security;
using nivaro_observability::Level;

namespace {

// Bounds the rows a worker holds in memory. A stop request is not seen while a fetch is under way,
// so this also bounds that delay.
constexpr int kFetchBatch = 10000;

// A cursor name cannot be a bound parameter, so it is formatted in; verify_chunk builds it from
// the slot number. Ascending id is the order in which the chain is followed.
constexpr std::string_view kDeclareVerifyCursor =
    "DECLARE {} CURSOR FOR SELECT id, ts, event_type, category_id, severity_id, user_id, result, details, record_hash "
    "FROM security.security_event_log WHERE id BETWEEN $1 AND $2 ORDER BY id ASC";
// Takes the nearest lower id rather than id - 1, so gaps in the ids do not matter.
constexpr std::string_view kFetchPredecessor =
    "SELECT record_hash FROM security.security_event_log WHERE id < $1 ORDER BY id DESC LIMIT 1";
constexpr std::string_view kFetch = "FETCH {} FROM {}";
constexpr std::string_view kClose = "CLOSE {}";
// Belongs to the transaction, so the server frees it at commit or rollback. Starts and recoveries
// both take it and so exclude one another, across instances on the same database too.
constexpr std::string_view kVerificationLock = "SELECT pg_advisory_xact_lock(hashtext('chain_verification'))";
// Belongs to the database session, not to a transaction, so it must be unlocked on the connection
// that took it. It answers false at once when another session holds it.
constexpr std::string_view kTryRunLock =
    "SELECT pg_try_advisory_lock(hashtext('chain_verification_run')) AS locked";
constexpr std::string_view kRunUnlock = "SELECT pg_advisory_unlock(hashtext('chain_verification_run'))";
// Free only while no instance holds the run lock; released with the recovery's transaction.
constexpr std::string_view kTryRunLockXact =
    "SELECT pg_try_advisory_xact_lock(hashtext('chain_verification_run')) AS free";
// How long a start waits for the run lock's connection.
constexpr auto kRunLockWait = std::chrono::seconds(30);
// Over an empty table the count is 0 and both ids are null; start_verification recognises an empty
// log by that.
constexpr std::string_view kRecordStats =
    "SELECT COUNT(*) AS cnt, MIN(id) AS min_id, MAX(id) AS max_id FROM security.security_event_log";
constexpr std::string_view kCountWorkerRecords =
    "SELECT COUNT(*) AS cnt FROM security.security_event_log WHERE id BETWEEN $1 AND $2";

// Runs "CLOSE" on the cursor; its outcome does not matter to any caller.
void close_verify_cursor(db::Tx& tx, const std::string& cursor) {
  (void)tx.exec(fmt::format(fmt::runtime(kClose), cursor));
}

// A column that does not decode gives the fallback instead of ending the walk, so such a row is
// still hashed and compared.
template <class T>
T read_or(const db::Row& row, std::string_view column, T fallback) {
  try {
    return row.get<T>(column);
  } catch (const db::DecodeError&) {
    return fallback;
  }
}

std::string pool_missing_text() { return "Security PostgreSQL pool not initialized"; }

}  // namespace

// Leaves end states as they are. Pending is tried first, so a slot that starts running between the
// two attempts is still caught by the second. This changes only the visible state; the worker
// itself stops through the break mark.
void VerificationWorkerSlot::cancel_if_active() noexcept {
  for (auto from : {WorkerSlotState::Pending, WorkerSlotState::Running}) {
    // Set anew for each attempt, because a failed exchange overwrites it with the state found.
    auto expected = static_cast<std::int16_t>(from);
    if (state.compare_exchange_strong(expected, static_cast<std::int16_t>(WorkerSlotState::Cancelled))) return;
  }
}

// Keeps the minimum without a lock. A failed exchange reloads `seen`, so the loop ends once an
// equal or lower slot is recorded. If slots 3 and 2 report together, 2 remains whichever comes
// first.
bool BreakMark::record(std::size_t slot) noexcept {
  auto seen = lowest_slot.load();
  while (slot < seen)
    if (lowest_slot.compare_exchange_weak(seen, slot)) return true;
  return false;
}

// An id missing from the dictionary gives an empty text, which then goes into the hash in place of
// a code.
std::string dictionary_code(const std::unordered_map<std::int16_t, std::string>& dictionary, std::int16_t id) {
  auto it = dictionary.find(id);
  return it == dictionary.end() ? std::string() : it->second;
}

std::string VerificationOutcome::debug_string() const {
  switch (kind) {
    case Kind::Success: return fmt::format("Success({})", checked);
    case Kind::ChainBroken: return fmt::format("ChainBroken({}, {})", checked, broken_id);
    case Kind::Cancelled: return "Cancelled";
    case Kind::Error: return fmt::format("Error({:?})", text);
  }
  return {};
}

// Divides the span of ids, not the rows, so gaps give workers unequal amounts. 250 rows with ids 1
// to 1001, 100 rows per worker and room for more make 250 / 100 = 2 workers with a chunk of 500:
// ranges 1 to 500 and 501 to 1001. The last range takes the remainder.
WorkerPlan plan_worker_ranges(std::int64_t count, std::int64_t min_id, std::int64_t max_id,
                              std::int64_t rows_per_worker, std::int64_t max_workers) {
  WorkerPlan plan;
  if (rows_per_worker < 1) rows_per_worker = 1;
  // A small pool can make the limit zero or negative. Raising it to 1 keeps the division below
  // from dividing by zero.
  max_workers = std::clamp<std::int64_t>(max_workers, 1, kMaxVerificationWorkers);
  const std::int64_t workers = count < rows_per_worker ? 1 : std::min<std::int64_t>(count / rows_per_worker, max_workers);
  plan.num_workers = static_cast<std::int16_t>(workers);
  plan.chunk_size = (max_id - min_id + 1) / workers;
  for (std::int64_t i = 0; i < workers; ++i) {
    const std::int64_t from = min_id + i * plan.chunk_size;
    const std::int64_t to = i + 1 == workers ? max_id : from + plan.chunk_size - 1;
    plan.ranges.emplace_back(from, to);
  }
  return plan;
}

// Brings a row into the form the hash takes. An absent stored hash stays an empty optional, so
// verify_chunk can tell it from a wrong one.
ChainRow ChainRow::read(const db::Row& row) {
  ChainRow r;
  r.id = read_or<std::int64_t>(row, "id", 0);
  // The time is read as text and printed again as RFC 3339 in UTC, the form that is hashed. A
  // value that does not parse leaves the field at its default.
  if (auto text = read_or<std::optional<std::string>>(row, "ts", std::nullopt))
    if (auto ts = db::entities::parse_timestamptz(*text)) r.ts = format_rfc3339_utc(*ts);
  r.event_type = read_or<std::string>(row, "event_type", {});
  r.category_id = read_or<std::int16_t>(row, "category_id", 0);
  r.severity_id = read_or<std::int16_t>(row, "severity_id", 0);
  if (auto user = read_or<std::optional<std::int32_t>>(row, "user_id", std::nullopt)) r.user_id = std::to_string(*user);
  r.result = read_or<std::string>(row, "result", {});
  r.details = details_hash_text(read_or<std::optional<nlohmann::json>>(row, "details", std::nullopt));
  r.record_hash = read_or<std::optional<std::string>>(row, "record_hash", std::nullopt);
  return r;
}

// The previous hash is part of the input, which is what ties each record to the one before it. The
// order of the arguments is part of the format: changing it would make the stored hashes fail.
std::string recompute_record_hash(const ChainRow& row, const std::optional<std::string>& expected_prev,
                                  const VerificationDictionaries& dictionaries) {
  return compute_record_hash(expected_prev ? *expected_prev : std::string(kGenesis), row.id, row.ts, row.event_type,
                             dictionary_code(dictionaries.categories, row.category_id),
                             dictionary_code(dictionaries.severities, row.severity_id), row.user_id, row.result,
                             row.details);
}

// Category and severity are logged as the codes that went into the hash, not as ids, so the hash
// can be worked out again from this entry.
void log_hash_chain_mismatch(const ChainRow& row, const std::optional<std::string>& expected_prev,
                             const VerificationDictionaries& dictionaries, std::string_view stored_hash,
                             std::string_view computed_hash) {
  NLOG_WITH(Level::Error, kVerifyLogTarget,
            ({{"id", row.id},
              {"stored_hash", std::string(stored_hash)},
              {"computed_hash", std::string(computed_hash)},
              {"prev_hash", expected_prev ? *expected_prev : std::string(kGenesis)},
              {"ts", row.ts},
              {"event_type", row.event_type},
              {"category", dictionary_code(dictionaries.categories, row.category_id)},
              {"severity", dictionary_code(dictionaries.severities, row.severity_id)},
              {"user_id", row.user_id},
              {"result", row.result},
              {"details", row.details}}),
            "Hash chain mismatch — dumping all hash input fields");
}

// Walks one id range through a server cursor inside one transaction. Each range starts from the
// stored hash just below it, so the ranges can be checked in parallel and still join into one
// chain. The result is left in the slot, for those watching, and in the returned outcome.
asio::awaitable<WorkerOutcome> verify_chunk(ChunkTask task) {
  auto& slot = *task.run->slots.at(task.index);
  slot.set_state(WorkerSlotState::Running);
  const auto cursor = fmt::format("verify_cursor_{}", slot.index);
  const auto stopped = [&] { return task.run_token.is_cancelled() || task.breaks->stops(task.index); };
  // Filled by `end` inside the body; still empty after the call when the body did not run.
  std::optional<WorkerOutcome> outcome;

  // The walk runs on the pool's blocking thread; the tokens are atomics checked from there.
  auto call = co_await task.pool.tx([&](db::Tx& tx) -> Result<bool, db::DbError> {
    // Each return from the walk goes through here. Only a completed walk returns a value and
    // commits. The others return a general error to end the transaction, and the real reason
    // travels in `outcome`. `close` is false only after a failed DECLARE, when there is no cursor.
    const auto end = [&](WorkerSlotState state, WorkerOutcome o, bool close) -> Result<bool, db::DbError> {
      if (close) close_verify_cursor(tx, cursor);
      slot.set_state(state);
      const bool commit = o.kind == WorkerOutcome::Kind::Completed;
      outcome = std::move(o);
      if (commit) return true;
      return unexpected(db::DbError::other("verification worker ended"));
    };
    auto declared = tx.exec(fmt::format(fmt::runtime(kDeclareVerifyCursor), cursor), task.id_from, task.id_to);
    if (!declared)
      return end(WorkerSlotState::Failed, WorkerOutcome::failed(fmt::format("declare cursor: {}", declared.error().text())),
                 false);

    // The hash the next row must follow. It stays empty only when a later range finds no usable
    // predecessor.
    std::optional<std::string> expected;
    if (task.is_first) {
      // The first range has nothing below it to read, so it starts from the anchor hash handed in,
      // or from the genesis value.
      expected = task.given_prev_hash ? *task.given_prev_hash : std::string(kGenesis);
    } else {
      auto prev = tx.exec(kFetchPredecessor, task.id_from);
      if (!prev)
        return end(WorkerSlotState::Failed,
                   WorkerOutcome::failed(fmt::format("fetch predecessor: {}", prev.error().text())), true);
      // A predecessor without a hash is treated like none at all. Its own range counts that row as
      // a break.
      if (auto row = prev->first(); row && !row->is_null("record_hash")) {
        expected = std::string(*row->raw("record_hash"));
      } else {
        NLOG_WITH(Level::Warn, kVerifyLogTarget, ({{"worker_id", std::int64_t{slot.index}}, {"id_from", task.id_from}}),
                  "no predecessor below chunk start — the chunk's first record is left uncompared, the rest chains "
                  "from its own stored hash");
      }
    }

    std::int64_t checked = 0;
    const auto fetch = fmt::format(fmt::runtime(kFetch), kFetchBatch, cursor);
    for (;;) {
      if (stopped()) return end(WorkerSlotState::Cancelled, WorkerOutcome::cancelled(), true);
      auto batch = tx.exec(fetch);
      if (!batch) return end(WorkerSlotState::Failed, WorkerOutcome::failed(fmt::format("fetch: {}", batch.error().text())), true);
      // An empty batch means the cursor is at its end, so a range without rows completes with
      // nothing checked.
      if (batch->empty()) return end(WorkerSlotState::Completed, WorkerOutcome::completed(), true);
      for (const db::Row& r : *batch) {
        // Asked again for each row, so a stop does not wait for the rest of a batch.
        if (stopped()) return end(WorkerSlotState::Cancelled, WorkerOutcome::cancelled(), true);
        const auto row = ChainRow::read(r);
        // Say record 7 was altered but kept its stored hash: the break shows at 7, while 8 would
        // still fit 7's stored hash. If 7 was deleted, 8 is compared against 6 and the break shows
        // at 8. Without an expected hash this value serves the log only.
        const auto computed = recompute_record_hash(row, expected, *task.dictionaries);
        // A row without a stored hash is a break: the writer always stores one.
        const bool intact = row.record_hash && (!expected || *row.record_hash == computed);
        if (!intact) {
          log_hash_chain_mismatch(row, expected, *task.dictionaries, row.record_hash ? *row.record_hash : "NULL",
                                  computed);
          // The own slot gets its end state and id first, then the mark stops the others. Only
          // higher slots are cancelled; lower ones go on, since they may hold an earlier break.
          slot.set_state(WorkerSlotState::ChainBroken);
          slot.set_broken_id(row.id);
          task.breaks->record(task.index);
          for (std::size_t i = task.index + 1; i < task.run->slots.size(); ++i) task.run->slots[i]->cancel_if_active();
          return end(WorkerSlotState::ChainBroken, WorkerOutcome::chain_broken(row.id), true);
        }
        // Follows the stored hash, which also lets a range go on after a first row that could not
        // be compared.
        expected = *row.record_hash;
        // Counted after the comparison, so a broken record is not included. The store makes the
        // count visible to the reporter.
        slot.checked_records.store(++checked);
      }
    }
  });
  // Looked at before `call`, because the error that `end` returns on purpose makes `call` fail as
  // well.
  if (outcome) co_return std::move(*outcome);
  // The body never ran: no connection or no transaction.
  slot.set_state(WorkerSlotState::Failed);
  co_return WorkerOutcome::failed(fmt::format("begin txn: {}", call ? std::string("no outcome") : call.error().text()));
}

// --- The run lock --------------------------------------------------------------------------------

void VerificationRunLock::release() {
  {
    // Set under the mutex, so a holder that has just tested the flag and is about to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool VerificationRunLock::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

VerificationRunLock::State VerificationRunLock::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string VerificationRunLock::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// The first decision stands. The holder calls this again with Failed when its pool call ends in an
// error, and that must not replace an earlier answer. The state is stored before `decided` is
// signalled, so whoever wakes finds it final.
void VerificationRunLock::decide(State state, std::string failure) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Pending) return;
    state_ = state;
    failure_ = std::move(failure);
  }
  decided.cancel();
}

// Blocks the calling thread, not just a coroutine, so it belongs on the pool's blocking thread. A
// release that came earlier is remembered, and the wait then returns at once.
void VerificationRunLock::wait_released() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_; });
}

// Keeps one connection busy for the whole run, because the lock belongs to its session: taking it,
// waiting and unlocking happen in a single pool call. `decided` tells the starter the answer
// early, `finished` tells the next start that the call is over.
asio::awaitable<void> hold_verification_run_lock(db::PgPool pool, std::shared_ptr<VerificationRunLock> lock) {
  // A cancelled pool call would skip the unlock and hand the connection back still locked.
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
  // Signals `finished` however the coroutine ends, by an exception too; otherwise the next start
  // would wait out its full time limit.
  struct Finished {
    VerificationRunLock& lock;
    ~Finished() { lock.finished.cancel(); }
  } finished{*lock};
  auto held = co_await pool.with_connection([lock](db::Tx& tx) -> Result<bool, db::DbError> {
    auto rows = tx.query(kTryRunLock);
    if (!rows) {
      lock->decide(VerificationRunLock::State::Failed, rows.error().text());
      return unexpected(rows.error());
    }
    // A missing or unreadable answer counts as not locked.
    bool locked = false;
    if (auto row = rows->first()) locked = read_or<bool>(*row, "locked", false);
    if (!locked) {
      lock->decide(VerificationRunLock::State::Refused);
      return false;
    }
    // Must come before the blocking wait: the starter waits for this answer, and the release
    // depends on the starter going on.
    lock->decide(VerificationRunLock::State::Held);
    lock->wait_released();
    if (auto unlocked = tx.query(kRunUnlock); !unlocked) return unexpected(unlocked.error());
    return true;
  });
  // Also covers a call that got no connection, where the body decided nothing and the state is
  // still Pending.
  if (!held) {
    lock->decide(VerificationRunLock::State::Failed, held.error().text());
    NLOG_ERROR(kVerifyLogTarget, "verification run lock: {}", held.error().text());
  }
}

// --- Runs ----------------------------------------------------------------------------------------

void SecurityLog::set_verification_shutdown_token(CancellationToken token) {
  std::lock_guard lock(state_->verify_mu);
  // The first token stays; later calls change nothing.
  if (!state_->shutdown_token) state_->shutdown_token = std::move(token);
}

// The caller shares ownership, so the run it got stays valid after the log has forgotten it.
std::shared_ptr<const CurrentVerification> SecurityLog::current_verification() const {
  std::lock_guard lock(state_->verify_mu);
  return state_->current;
}

void SecurityLog::clear_current_verification() {
  std::lock_guard lock(state_->verify_mu);
  state_->current.reset();
}

// Closes rows still marked running when no instance holds the run lock. The marks share one
// transaction, so a failure at one row does not commit those before it.
asio::awaitable<void> SecurityLog::recover_stale_verifications() {
  auto self = shared_from_this();
  auto& s = *state_;
  if (!s.deps.pool) {
    NLOG_ERROR(kVerifyLogTarget, "Failed to check for stale verifications: {}", pool_missing_text());
    co_return;
  }
  // Under the start lock, so no run starts meanwhile; a run lock held elsewhere means the rows at
  // status 2 belong to a live run of another instance and are left alone.
  enum class Outcome { Done, LiveRun, MarkFailed };
  Outcome outcome = Outcome::Done;
  std::string mark_error;
  auto checked = co_await s.deps.pool->tx([&](db::Tx& tx) -> Result<bool, db::DbError> {
    if (auto lock = tx.exec(kVerificationLock); !lock) return unexpected(lock.error());
    auto free = tx.query(kTryRunLockXact);
    if (!free) return unexpected(free.error());
    auto row = free->first();
    // A missing or unreadable answer is taken as a live run, so in doubt no row is touched. This
    // is a normal return; the reason is kept in `outcome`.
    if (!row || !read_or<bool>(*row, "free", false)) {
      outcome = Outcome::LiveRun;
      return false;
    }
    auto stale = ent::fetch_running_verifications(tx);
    if (!stale) return unexpected(stale.error());
    for (const auto& run : *stale) {
      NLOG_WARN(kVerifyLogTarget, "Found stale verification id={} with status=Running at startup, marking as failed",
                run.id);
      auto marked = ent::mark_verification_status_failed(tx, run.id);
      if (!marked) {
        outcome = Outcome::MarkFailed;
        mark_error = marked.error().text();
        return unexpected(marked.error());
      }
    }
    return true;
  });
  // Tested first, because a failed mark makes `checked` an error too and would otherwise get the
  // general message.
  if (outcome == Outcome::MarkFailed) {
    NLOG_ERROR(kVerifyLogTarget, "Failed to mark stale verification as failed: {}", mark_error);
  } else if (!checked) {
    NLOG_ERROR(kVerifyLogTarget, "Failed to check for stale verifications: {}", checked.error().text());
  } else if (outcome == Outcome::LiveRun) {
    NLOG_INFO(kVerifyLogTarget, "A verification run is live on another instance; its row is left running");
  }
}

// Returns the new run's row, nothing for an empty log, or an error. Two locks with different spans
// are used: the run lock lasts for the whole run, the start lock only for the planning
// transaction. The run itself goes on in its own task after this returns.
asio::awaitable<Result<std::optional<ent::SecurityChainVerificationRow>, error::SecurityLogError>>
SecurityLog::start_verification(std::optional<std::int32_t> initiator, std::optional<std::string> started_by_name) {
  using R = Result<std::optional<ent::SecurityChainVerificationRow>, error::SecurityLogError>;
  auto self = shared_from_this();
  auto& s = *state_;
  if (!s.deps.pool) co_return R(std::unexpect, error::SecurityLogError::DbError(pool_missing_text()));

  // This instance's previous run gives its lock back on its own connection after the run has
  // ended; a start that follows at once waits for that, instead of finding the lock still taken.
  std::shared_ptr<VerificationRunLock> previous;
  {
    std::lock_guard lock(s.verify_mu);
    previous = s.last_run_lock;
  }
  // Waits only for a lock that has already been told to go. One not yet released belongs to a run
  // in progress, and the attempt below is refused at once.
  if (previous && previous->released()) (void)co_await wait_or_cancelled(previous->finished, kRunLockWait);

  // The run lock first: once it is held no other instance can take this run's row for stale.
  auto run_lock = std::make_shared<VerificationRunLock>();
  {
    // Stored before the holder starts, so the next start can wait for this lock even if the
    // present one fails.
    std::lock_guard lock(s.verify_mu);
    s.last_run_lock = run_lock;
  }
  // Releases the lock on each early return below. After a timeout, a holder that gets its
  // connection late finds the release already given and unlocks straight away.
  struct ReleaseUnlessKept {
    std::shared_ptr<VerificationRunLock> lock;
    bool kept = false;
    ~ReleaseUnlessKept() {
      if (!kept) lock->release();
    }
  } release_guard{run_lock};
  if (!s.verification_tasks.spawn("verification run lock", hold_verification_run_lock(*s.deps.pool, run_lock)))
    co_return R(std::unexpect, error::SecurityLogError::DbError("verification run lock: the log is shutting down"));
  (void)co_await wait_or_cancelled(run_lock->decided, kRunLockWait);
  // The state decides, not the result of the wait: Pending here means that the wait ended without
  // an answer.
  switch (run_lock->state()) {
    case VerificationRunLock::State::Held: break;
    case VerificationRunLock::State::Refused:
      co_return R(std::unexpect, error::SecurityLogError::VerificationAlreadyRunning());
    case VerificationRunLock::State::Failed:
      co_return R(std::unexpect, error::SecurityLogError::DbError(fmt::format("verification run lock: {}", run_lock->failure())));
    case VerificationRunLock::State::Pending:
      co_return R(std::unexpect, error::SecurityLogError::DbError("verification run lock: no connection in time"));
  }

  struct Planned {
    ent::SecurityChainVerificationRow row;
    WorkerPlan plan;
  };
  // Tells the pool's two kinds of failure apart. With the body finished it was the commit that
  // failed, otherwise the transaction did not get that far.
  bool body_done = false;
  bool already_running = false;
  auto started = co_await s.deps.pool->tx([&](db::Tx& tx) -> Result<std::optional<Planned>, detail::StepError> {
    using detail::StepError;
    // Taken before the check, so that looking for a running row and inserting a new one are a
    // single step to other instances.
    if (auto lock = tx.exec(kVerificationLock); !lock) return unexpected(StepError::at("advisory xact lock", lock.error()));
    auto running = ent::verification_running(tx);
    if (!running) return unexpected(StepError::at("cv_find_running", running.error()));
    // The row counts as well as the lock: one left marked running refuses a new start until it is
    // closed.
    if (*running) {
      already_running = true;
      return unexpected(StepError::plain("Verification already running"));
    }
    auto stats = tx.query(kRecordStats);
    if (!stats) return unexpected(StepError::at("fetch_record_stats", stats.error()));
    auto row = stats->first();
    if (!row || row->is_null("min_id")) {
      // An empty log: nothing to plan, no run.
      body_done = true;
      return std::optional<Planned>();
    }
    std::int64_t count = 0, min_id = 0, max_id = 0;
    try {
      count = row->get<std::int64_t>("cnt");
      min_id = row->get<std::int64_t>("min_id");
      max_id = row->get<std::int64_t>("max_id");
    } catch (const db::DecodeError& e) {
      return unexpected(StepError::at("fetch_record_stats", e.error()));
    }
    // Each worker holds a connection for its whole range; the writer and the progress reporter
    // need theirs too, so a small pool gets fewer, longer ranges rather than workers that time out.
    // (and the run lock one more).
    const std::int64_t pool_room = static_cast<std::int64_t>(s.deps.pool->settings().max_connections) - 3;
    auto plan = plan_worker_ranges(count, min_id, max_id, s.options.rows_per_worker, pool_room);
    auto inserted = ent::insert_chain_verification(
        tx, {initiator, started_by_name, count, plan.num_workers, plan.chunk_size});
    if (!inserted) return unexpected(StepError::at("cv_create_running", inserted.error()));
    body_done = true;
    return std::optional<Planned>(Planned{std::move(*inserted), std::move(plan)});
  });
  if (!started) {
    if (already_running) co_return R(std::unexpect, error::SecurityLogError::VerificationAlreadyRunning());
    const auto& e = started.error();
    const auto text =
        e.from_pool ? fmt::format("{}: {}", body_done ? "commit verification start" : "begin verification start txn", e.text)
                    : e.text;
    co_return R(std::unexpect, error::SecurityLogError::DbError(text));
  }
  // An empty log is not an error. The guard gives the run lock back here, as no run will do it.
  if (!*started) co_return std::optional<ent::SecurityChainVerificationRow>();

  auto run = std::make_shared<CurrentVerification>();
  run->id = (*started)->row.id;
  run->run_lock = run_lock;
  // From here the lock outlives this coroutine, and run_verification gives it back.
  release_guard.kept = true;
  // Slots follow the ranges in ascending id order. Stopping the slots above a break and choosing
  // the lowest break both depend on that.
  for (std::size_t i = 0; i < (*started)->plan.ranges.size(); ++i) {
    auto slot = std::make_unique<VerificationWorkerSlot>();
    slot->id_from = (*started)->plan.ranges[i].first;
    slot->id_to = (*started)->plan.ranges[i].second;
    slot->index = static_cast<std::uint16_t>(i);
    run->slots.push_back(std::move(slot));
  }
  CancellationToken token;
  {
    std::lock_guard lock(s.verify_mu);
    // A child token lets a shutdown reach the run. Without a shutdown token the run keeps the one
    // created above.
    if (s.shutdown_token) token = s.shutdown_token->child();
    // Published before the task is spawned; otherwise a quick run could clear it first, and the
    // finished run would then stay as the current one.
    s.current = run;
    s.has_run_handle = true;
  }
  s.verification_tasks.spawn("verification run", run_verification(run, token));
  co_return std::optional<ent::SecurityChainVerificationRow>(std::move((*started)->row));
}

// Drives one run to its end and turns the outcome into the row's final status. An exception from
// the walk becomes an Error outcome, except operation_aborted, which means the task is being torn
// down and is passed on.
asio::awaitable<void> SecurityLog::run_verification(std::shared_ptr<CurrentVerification> run, CancellationToken token) {
  auto self = shared_from_this();
  auto& s = *state_;
  // The active run is forgotten however the task ends.
  // The run lock is given back only after the row is closed (or the task is torn down).
  struct Clear {
    // A raw pointer is enough: `clear` is declared after `self`, so it is destroyed first, while
    // the log is still held.
    SecurityLog* log;
    std::shared_ptr<VerificationRunLock> run_lock;
    ~Clear() {
      log->clear_current_verification();
      if (run_lock) run_lock->release();
    }
  } clear{this, run->run_lock};
  const std::int64_t id = run->id;
  NLOG_WITH(Level::Debug, kVerifyLogTarget, ({{"verification_id", id}}), "Verification inner started");
  VerificationOutcome outcome;
  try {
    outcome = co_await verify_all_chunks(run, token);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    NLOG_ERROR(kVerifyLogTarget, "Verification task panicked: {}", e.what());
    outcome = {VerificationOutcome::Kind::Error, 0, 0, fmt::format("panic: {}", e.what())};
  } catch (const std::exception& e) {
    NLOG_ERROR(kVerifyLogTarget, "Verification task panicked: {}", e.what());
    outcome = {VerificationOutcome::Kind::Error, 0, 0, fmt::format("panic: {}", e.what())};
  }
  NLOG_WITH(Level::Debug, kVerifyLogTarget, ({{"verification_id", id}, {"outcome", outcome.debug_string()}}),
            "Verification inner finished");
  if (!s.deps.pool) {
    NLOG_WITH(Level::Error, kVerifyLogTarget, ({{"verification_id", id}}), "Cannot get security pool for finalization: {}",
              pool_missing_text());
  } else {
    switch (outcome.kind) {
      case VerificationOutcome::Kind::Success: {
        auto marked = co_await s.deps.pool->with_connection(
            [&](db::Tx& tx) { return ent::mark_verification_completed(tx, id, outcome.checked); });
        if (!marked) NLOG_ERROR(kVerifyLogTarget, "Failed to mark verification {} as completed: {}", id, marked.error().text());
        NLOG_INFO(kVerifyLogTarget, "Verification {} completed successfully: {} records checked", id, outcome.checked);
        break;
      }
      case VerificationOutcome::Kind::ChainBroken: {
        auto marked = co_await s.deps.pool->with_connection(
            [&](db::Tx& tx) { return ent::mark_verification_broken(tx, id, outcome.checked, outcome.broken_id); });
        if (!marked)
          NLOG_ERROR(kVerifyLogTarget, "Failed to mark verification {} as chain broken: {}", id, marked.error().text());
        NLOG_WARN(kVerifyLogTarget, "Verification {} found chain break at record id={}", id, outcome.broken_id);
        // Sent after the attempt to close the row, and also when that attempt failed.
        emit_chain_broken_event(outcome.broken_id);
        break;
      }
      case VerificationOutcome::Kind::Cancelled: co_await mark_verification_failed(id, "Shutdown requested"); break;
      case VerificationOutcome::Kind::Error: co_await mark_verification_failed(id, outcome.text); break;
    }
  }
  // Forgets the run before the last log line says so. The guard does it again at the end, which
  // has no effect on an empty pointer.
  clear_current_verification();
  NLOG_WITH(Level::Debug, kVerifyLogTarget, ({{"verification_id", id}}), "Verification fully completed, state cleaned up");
}

// Loads the dictionaries, counts the rows per slot, starts the reporter and then the workers,
// waits for all of them and combines their outcomes. A failure in the first two steps returns
// before a task is started.
asio::awaitable<VerificationOutcome> SecurityLog::verify_all_chunks(std::shared_ptr<CurrentVerification> run,
                                                                    CancellationToken token) {
  auto self = shared_from_this();
  auto& s = *state_;
  using Kind = VerificationOutcome::Kind;
  if (!s.deps.pool) co_return VerificationOutcome{Kind::Error, 0, 0, fmt::format("security pool: {}", pool_missing_text())};
  auto& pool = *s.deps.pool;

  // Loaded once and then shared as const, so the workers read it without a lock and hash against
  // the same codes.
  auto dictionaries = co_await pool.tx([](db::Tx& tx) -> Result<VerificationDictionaries, db::DbError> {
    VerificationDictionaries d;
    auto categories = ent::fetch_event_categories(tx);
    if (!categories) return unexpected(categories.error());
    auto severities = ent::fetch_event_severities(tx);
    if (!severities) return unexpected(severities.error());
    for (const auto& c : *categories) d.categories.emplace(c.id, c.code);
    for (const auto& v : *severities) d.severities.emplace(v.id, v.code);
    return d;
  });
  if (!dictionaries)
    co_return VerificationOutcome{Kind::Error, 0, 0, fmt::format("load dictionaries: {}", dictionaries.error().text())};
  auto shared_dictionaries = std::make_shared<const VerificationDictionaries>(std::move(*dictionaries));

  // The totals are for those watching the run; verify_chunk does not use them, and its cursor
  // decides where a range ends.
  auto counted = co_await pool.tx([&](db::Tx& tx) -> Result<bool, db::DbError> {
    for (auto& slot : run->slots) {
      auto rows = tx.query(kCountWorkerRecords, slot->id_from, slot->id_to);
      if (!rows) return unexpected(rows.error());
      std::int64_t count = 0;
      if (auto row = rows->first()) count = read_or<std::int64_t>(*row, "cnt", 0);
      slot->total_records.store(count);
    }
    return true;
  });
  if (!counted)
    co_return VerificationOutcome{Kind::Error, 0, 0, fmt::format("count worker records: {}", counted.error().text())};

  auto breaks = std::make_shared<BreakMark>();
  // A child, so the reporter can be stopped by itself once the workers are done, without
  // cancelling the run.
  auto reporter_token = token.child();
  auto reporter = std::make_shared<core::runtime::TaskGroup>(s.deps.executor, "verification progress");
  auto workers = std::make_shared<core::runtime::TaskGroup>(s.deps.executor, "verification workers");
  // Should this task be torn down, its workers and reporter are cancelled with it.
  struct Stop {
    std::shared_ptr<core::runtime::TaskGroup> a, b;
    ~Stop() {
      // Closing comes before cancelling, so no new task can join a group that is being taken down.
      // On the normal path both groups have already been joined.
      a->close();
      a->cancel();
      b->close();
      b->cancel();
    }
  } stop{workers, reporter};
  reporter->spawn("verification progress", report_verification_progress(run, reporter_token));

  auto anchor = co_await pool.with_connection(
      [](db::Tx& tx) { return ent::fetch_archive_setting(tx, kChainAnchorHashKey); });
  std::optional<std::string> anchor_hash;
  if (anchor && *anchor) anchor_hash = **anchor;

  // Held by shared pointer and handed to each worker, so the list lasts as long as the last one
  // that may write to it.
  struct Outcomes {
    std::mutex mu;
    std::vector<std::optional<WorkerOutcome>> list;
  };
  auto outcomes = std::make_shared<Outcomes>();
  outcomes->list.resize(run->slots.size());
  for (std::size_t i = 0; i < run->slots.size(); ++i) {
    // Only slot 0 is marked as first and gets the anchor; the others look up their predecessor
    // themselves.
    ChunkTask task{pool,
                   shared_dictionaries,
                   run,
                   i,
                   run->slots[i]->id_from,
                   run->slots[i]->id_to,
                   i == 0,
                   i == 0 ? anchor_hash : std::nullopt,
                   token,
                   breaks};
    // The lambda captures nothing. Parameters are copied into the coroutine's frame, while
    // captures would die with the temporary lambda object.
    workers->spawn(fmt::format("verification worker {}", i),
                   [](ChunkTask task, std::shared_ptr<Outcomes> outcomes) -> asio::awaitable<void> {
                     // Read before the task is moved away, since it is needed again to store the
                     // outcome.
                     const auto index = task.index;
                     WorkerOutcome o;
                     try {
                       o = co_await verify_chunk(std::move(task));
                     } catch (const boost::system::system_error& e) {
                       if (e.code() == asio::error::operation_aborted) throw;
                       NLOG_ERROR(kVerifyLogTarget, "Worker task panicked: {}", e.what());
                       o = WorkerOutcome::failed(fmt::format("panic: {}", e.what()));
                     } catch (const std::exception& e) {
                       NLOG_ERROR(kVerifyLogTarget, "Worker task panicked: {}", e.what());
                       o = WorkerOutcome::failed(fmt::format("panic: {}", e.what()));
                     }
                     std::lock_guard lock(outcomes->mu);
                     outcomes->list[index] = std::move(o);
                   }(std::move(task), outcomes));
  }
  // A join that reaches its bound returns false and is repeated, so a run may last longer than an
  // hour.
  while (!co_await workers->join(std::chrono::hours(1))) {
  }
  // Stopped after the workers and joined before the return, so no late progress update can follow
  // the closing of the row.
  reporter_token.cancel();
  while (!co_await reporter->join(std::chrono::hours(1))) {
  }

  std::vector<WorkerOutcome> list;
  {
    std::lock_guard lock(outcomes->mu);
    // A worker that was aborted leaves its place empty; that counts as failed and not as a
    // completed range.
    for (auto& o : outcomes->list) list.push_back(o ? *o : WorkerOutcome::failed("worker ended without an outcome"));
  }
  std::int64_t checked = 0;
  for (const auto& slot : run->slots) checked += slot->checked_records.load();
  // Workers above a break end as cancelled. This tells them from a real shutdown, where no worker
  // reports a break.
  const bool any_break = std::any_of(list.begin(), list.end(),
                                     [](const auto& o) { return o.kind == WorkerOutcome::Kind::ChainBroken; });
  // Goes through the slots in id order, and the first outcome that is not skipped decides.
  // Completed, ChainBroken at 510, ChainBroken at 900 and Cancelled give 510. A failed worker
  // below a break makes the whole run an error, since an earlier break may lie in its range.
  for (const auto& o : list) {
    switch (o.kind) {
      case WorkerOutcome::Kind::Completed: continue;
      case WorkerOutcome::Kind::Cancelled:
        if (any_break) continue;
        co_return VerificationOutcome{Kind::Cancelled, 0, 0, {}};
      // The count covers all slots, so it can include records above the break.
      case WorkerOutcome::Kind::ChainBroken: co_return VerificationOutcome{Kind::ChainBroken, checked, o.broken_id, {}};
      case WorkerOutcome::Kind::Failed: co_return VerificationOutcome{Kind::Error, 0, 0, o.text};
    }
  }
  co_return VerificationOutcome{Kind::Success, checked, 0, {}};
}

// Writes the sum of the slot counters once at the start and then after each interval. The result
// of an update is ignored, as the next one carries the full sum again.
asio::awaitable<void> SecurityLog::report_verification_progress(std::shared_ptr<CurrentVerification> run,
                                                                CancellationToken token) {
  auto self = shared_from_this();
  auto& s = *state_;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.options.progress_interval);
  while (!token.is_cancelled()) {
    std::int64_t checked = 0;
    for (const auto& slot : run->slots) checked += slot->checked_records.load();
    if (s.deps.pool)
      (void)co_await s.deps.pool->with_connection(
          [&](db::Tx& tx) { return ent::update_verification_progress(tx, run->id, checked); });
    // True means the token was cancelled; false means the interval has passed and the next update
    // is due.
    if (co_await wait_or_cancelled(token, interval)) break;
  }
}

// The text goes to the log only; the row just gets its failed status.
asio::awaitable<void> SecurityLog::mark_verification_failed(std::int64_t id, std::string text) {
  auto& s = *state_;
  NLOG_ERROR(kVerifyLogTarget, "Verification {} failed: {}", id, text);
  if (!s.deps.pool) co_return;
  auto marked = co_await s.deps.pool->with_connection([&](db::Tx& tx) { return ent::mark_verification_status_failed(tx, id); });
  if (!marked) NLOG_ERROR(kVerifyLogTarget, "Failed to mark verification {} as failed: {}", id, marked.error().text());
}

// The event is about the log itself, so it names no user or object; the broken record's id is in
// the details.
void SecurityLog::emit_chain_broken_event(std::int64_t id) {
  SecurityEvent event;
  event.event_type = SecurityEventType::IntegrityLogChainBroken;
  event.result = "failure";
  event.details = nlohmann::json{{"broken_at_id", id}, {"checksum_algorithm", "SHA-256"}};
  emit_security_event(std::move(event));
}

// Asks the run to stop through the shutdown token, waits up to the bound and only then cancels the
// tasks. The group also holds the run lock's holder, so a clean join means its connection call has
// ended too.
asio::awaitable<void> SecurityLog::stop_verification_task(std::chrono::steady_clock::duration bound) {
  auto self = shared_from_this();
  auto& s = *state_;
  bool had_run = false;
  {
    std::lock_guard lock(s.verify_mu);
    // Done under the mutex that start_verification holds while it makes the run's token, so the
    // two cannot interleave.
    if (s.shutdown_token) s.shutdown_token->cancel();
    had_run = s.has_run_handle;
    // Cleared so that a second call takes the short path.
    s.has_run_handle = false;
  }
  if (!had_run) {
    // No run, but a start may have taken the run lock a moment ago: it is given back before the
    // pool goes.
    (void)co_await s.verification_tasks.join(bound);
    co_return;
  }
  if (co_await s.verification_tasks.join(bound)) {
    NLOG_INFO(kVerifyLogTarget, "Verification task stopped cleanly");
    co_return;
  }
  NLOG_WARN(kVerifyLogTarget, "Verification task shutdown timed out after {}s",
            std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  // Requests cancellation without waiting for it. The lock's holder ignores cancellation and ends
  // when the lock is released.
  s.verification_tasks.cancel();
}

// Only waits and cancels nothing; false means that tasks were still running at the bound.
asio::awaitable<bool> SecurityLog::wait_for_verification(std::chrono::steady_clock::duration bound) {
  co_return co_await state_->verification_tasks.join(bound);
}

}  // namespace ndd::security_log
