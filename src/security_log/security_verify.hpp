// Verification of the hash chain: one worker walks one id range through a server-side cursor and
// recomputes every row's hash from the stored fields; a run splits the log into up to 16 ranges
// and verifies them at the same time (SecurityLog::start_verification).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "security_log/cancellation.hpp"
#include "db/pool.hpp"

namespace ndd::db {
class Row;
}

namespace ndd::security_log {

inline constexpr std::string_view kVerifyLogTarget = "nivaro_dedezu_dispatcher::core::security::security_verify";

// The state of a worker slot as stored in it and shown by the status method.
enum class WorkerSlotState : std::int16_t {
  Pending = 7,
  Running = 2,
  Completed = 3,
  Failed = 4,
  ChainBroken = 5,
  Cancelled = 6,
};

// One id range of a run, shared by its worker, the progress reporter and the status method.
struct VerificationWorkerSlot {
  std::int64_t id_from = 0;
  std::int64_t id_to = 0;
  std::uint16_t index = 0;
  // Counted by the run before the workers start.
  std::atomic<std::int64_t> total_records{0};
  // Stored by the slot's own worker only.
  std::atomic<std::int64_t> checked_records{0};
  std::atomic<std::int16_t> state{static_cast<std::int16_t>(WorkerSlotState::Pending)};

  std::optional<std::int64_t> broken_id() const {
    std::lock_guard lock(mu_);
    return broken_id_;
  }
  void set_broken_id(std::int64_t id) {
    std::lock_guard lock(mu_);
    broken_id_ = id;
  }
  WorkerSlotState current_state() const noexcept { return static_cast<WorkerSlotState>(state.load()); }
  void set_state(WorkerSlotState s) noexcept { state.store(static_cast<std::int16_t>(s)); }
  // Pending or running to cancelled, in one compare-and-exchange each; a finished slot keeps its state.
  void cancel_if_active() noexcept;

 private:
  mutable std::mutex mu_;
  std::optional<std::int64_t> broken_id_;
};

// The session-level advisory lock "chain_verification_run" that a live run holds, from before its
// row is written until after the row is closed, on a connection of its own. Whoever finds it
// free knows that no instance is carrying out a run, so a row still at status 2 is stale.
struct VerificationRunLock {
  enum class State { Pending, Held, Refused, Failed };

  // Ends the hold (or makes a hold not yet taken end at once); idempotent.
  void release();
  bool released() const;
  State state() const;
  std::string failure() const;

  // Internal to the holder task.
  void decide(State state, std::string failure = {});
  void wait_released();
  CancellationToken decided;
  // Cancelled once the holder task has ended: the lock is given back (or was never taken) and its
  // connection is back in the pool.
  CancellationToken finished;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  State state_ = State::Pending;
  std::string failure_;
};

// Holds `lock` on a connection of `pool` until it is released; cancellation does not cut the hold
// short, so the lock is always given back before the connection returns to the pool.
boost::asio::awaitable<void> hold_verification_run_lock(db::PgPool pool, std::shared_ptr<VerificationRunLock> lock);

// The active run, shared by its tasks and the status method.
struct CurrentVerification {
  std::int64_t id = 0;
  std::vector<std::unique_ptr<VerificationWorkerSlot>> slots;
  // Released once the run's row is closed.
  std::shared_ptr<VerificationRunLock> run_lock;
};

// Category and severity id to code, loaded once per run.
struct VerificationDictionaries {
  std::unordered_map<std::int16_t, std::string> categories;
  std::unordered_map<std::int16_t, std::string> severities;
};

// The code the dictionary holds for an id; empty for an id it lacks. Writer and verifier both
// take the codes of a stored row this way.
std::string dictionary_code(const std::unordered_map<std::int16_t, std::string>& dictionary, std::int16_t id);

struct WorkerOutcome {
  enum class Kind { Completed, ChainBroken, Cancelled, Failed };
  Kind kind = Kind::Completed;
  std::int64_t broken_id = 0;  // ChainBroken
  std::string text;            // Failed: the step and the database error

  static WorkerOutcome completed() { return {}; }
  static WorkerOutcome chain_broken(std::int64_t id) { return {Kind::ChainBroken, id, {}}; }
  static WorkerOutcome cancelled() { return {Kind::Cancelled, 0, {}}; }
  static WorkerOutcome failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
};

struct VerificationOutcome {
  enum class Kind { Success, ChainBroken, Cancelled, Error };
  Kind kind = Kind::Success;
  std::int64_t checked = 0;
  std::int64_t broken_id = 0;
  std::string text;

  // Success(12), ChainBroken(12, 7), Cancelled, Error("…")
  std::string debug_string() const;
};

inline constexpr std::int64_t kRowsPerWorker = 500000;
inline constexpr std::int16_t kMaxVerificationWorkers = 16;

// The worker count (1 per `rows_per_worker` rows, 1 to `max_workers`, at most 16), the width of
// each range and the ranges; the last range ends at max_id.
struct WorkerPlan {
  std::int16_t num_workers = 1;
  std::int64_t chunk_size = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
};
WorkerPlan plan_worker_ranges(std::int64_t count, std::int64_t min_id, std::int64_t max_id,
                              std::int64_t rows_per_worker = kRowsPerWorker,
                              std::int64_t max_workers = kMaxVerificationWorkers);

// The fields of one log row that its hash covers, as read (a column that cannot be read gives the
// value the hash input prescribes for it).
struct ChainRow {
  std::int64_t id = 0;
  std::string ts;  // RFC 3339, "+00:00"
  std::string event_type;
  std::int16_t category_id = 0;
  std::int16_t severity_id = 0;
  std::string user_id;
  std::string result;
  std::string details;
  std::optional<std::string> record_hash;

  static ChainRow read(const db::Row& row);
};

// The hash the writer stores for this row after `expected_prev` ("GENESIS" when absent).
std::string recompute_record_hash(const ChainRow& row, const std::optional<std::string>& expected_prev,
                                  const VerificationDictionaries& dictionaries);

// The error record "Hash chain mismatch — dumping all hash input fields" with every input field.
void log_hash_chain_mismatch(const ChainRow& row, const std::optional<std::string>& expected_prev,
                             const VerificationDictionaries& dictionaries, std::string_view stored_hash,
                             std::string_view computed_hash);

// The lowest slot of a run that has found a break. A break stops the workers of the slots above
// it; those below go on, since they may find an earlier break, so a run reports the first broken
// row of the chain whatever order the workers find their breaks in.
struct BreakMark {
  std::atomic<std::size_t> lowest_slot{std::numeric_limits<std::size_t>::max()};
  // Records a break in `slot`; true when it is the lowest so far.
  bool record(std::size_t slot) noexcept;
  bool stops(std::size_t slot) const noexcept { return lowest_slot.load() < slot; }
};

// What one worker needs.
struct ChunkTask {
  db::PgPool pool;
  std::shared_ptr<const VerificationDictionaries> dictionaries;
  std::shared_ptr<CurrentVerification> run;
  std::size_t index = 0;
  std::int64_t id_from = 0;
  std::int64_t id_to = 0;
  bool is_first = false;
  // The chain anchor, slot 0 only.
  std::optional<std::string> given_prev_hash;
  CancellationToken run_token;
  std::shared_ptr<BreakMark> breaks = std::make_shared<BreakMark>();
};

// Walks one range; the rows are compared on a blocking thread of the pool, the token and the break
// mark checked before every fetch and every row. A row whose stored hash is NULL is a break.
boost::asio::awaitable<WorkerOutcome> verify_chunk(ChunkTask task);

}  // namespace ndd::security_log
