// The time-out of asynchronous requests: a journal row still open long after its command went out,
// with no progress in the request stores, is finished with -9706 and the request's pending work is
// undone (its own VM lock released, the speculative admin status and a setting written ahead of
// the command put back, the space a creation held against its vDC's quota released, a waiting
// client answered, its store rows removed). The same finaliser serves the store clean-up (rows whose
// tracking expired) and the orphan replies of the reply areas (-9707).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::config {
struct Config;
}
namespace ndd::stores {
class RequestStores;
}
namespace ndd::completion {
class ReplyMarks;
}

namespace ndd::background {

// ASYNC_REQUEST_TIMEOUT_SECS, ASYNC_PROGRESS_GRACE_SECS and ASYNC_STORE_GRACE_SECS as every
// cut-off reads them: the time-out clamped to [1 s, 10 years], the graces to at least 0.
struct AsyncTimeoutSettings {
  std::int64_t timeout_secs = 21600;
  std::int64_t progress_grace_secs = 900;
  std::int64_t store_grace_secs = 3600;

  // How long a request's store rows are kept: the time-out plus max(store grace, 1).
  std::int64_t store_ttl_secs() const noexcept;
  // A request another instance claimed counts as abandoned once it is older than twice the store
  // time-to-live: its owner, if alive, would long have finished or reaped it.
  std::int64_t abandoned_after_secs() const noexcept;
};
AsyncTimeoutSettings async_timeout_settings(const config::Config& config);

// Why a request is finalised; the label goes with the log line as field `reason`.
enum class FinalizeReason : std::uint8_t { AgentTimeout, StoreReaped, OrphanReply };
std::string_view finalize_reason_label(FinalizeReason reason) noexcept;
// -9706 for the time-outs, -9707 for an orphan reply.
std::int32_t finalize_reason_code(FinalizeReason reason) noexcept;

// Whether the caller already holds the request's reply lock (a reply frame recording an orphan).
enum class LockHeld : bool { No = false, Yes = true };

// A store rpc_id as a journal id; none for a text that is no UUID.
std::optional<core::Uuid> parse_stale_rpc_id(std::string_view text);

// The per-request reply locks, as the finaliser uses them (they belong to the reply areas).
struct RequestLockOps {
  // A hold of `rpc_id`'s lock, taken only when nobody holds it; null when somebody does. The lock
  // is released when the last copy of the hold goes. `executor` is the caller's.
  std::function<std::shared_ptr<void>(const std::string& rpc_id, const boost::asio::any_io_executor& executor)>
      try_lock;
  // Drops `rpc_id`'s entry unless somebody still shares it.
  std::function<void(const std::string& rpc_id)> forget;
};

// Publishes one client reply (serialised JSON) to `reply_to` with `correlation_id`.
using StaleReplyPublisher = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    std::string reply_to, std::string correlation_id, std::string body)>;

// Puts a VM's admin status back from the job's saved context while it still reads `speculative`.
using AdminStatusReverter = std::function<boost::asio::awaitable<void>(
    const std::optional<std::string>& internal, std::string_view context, db::PgPool pool, std::int32_t vm_id,
    std::int32_t speculative)>;

// Puts back a VM setting a method wrote ahead of its command, from the VM agent record's carrier
// ("prev_setting"), while the row still holds the value written; logs its own outcome.
using VmSettingReverter = std::function<boost::asio::awaitable<void>(
    db::PgPool pool, std::string_view context, const std::optional<nlohmann::json>& carrier, std::int32_t vm_id)>;

struct FinalizeDeps {
  // The main pool for the scans; an error when there is none.
  std::function<Result<db::PgPool, error::DispatcherError>()> postgres;
  // This instance's request stores; their clock is the finaliser's.
  const stores::RequestStores& stores;
  // Empty members: no reply lock is taken or dropped.
  RequestLockOps request_locks = {};
  // Empty: a waiting client is not answered (the stored outcome answers its retry).
  StaleReplyPublisher publish_client_reply = {};
  // Where the replied mark of that answer is gathered; none: it is a statement of its own.
  std::shared_ptr<completion::ReplyMarks> reply_marks = {};
  // Empty: the admin status is left as is.
  AdminStatusReverter revert_admin_status = {};
  // Empty: a setting written ahead of a command that timed out is left as is.
  VmSettingReverter revert_vm_setting = {};
};

// Finishes one open request. Unless `held`, takes its reply lock first and leaves the request to a
// later pass when a reply is being applied. Writes the outcome only while the row has none (a
// reply that won keeps its outcome, and nothing else is done); then unlocks the VM only when the
// request's job records that it took the lock, releases the space a creation held, reverts the
// speculative admin status and (unless it is an orphan reply, whose agent did answer) a setting
// written ahead of the command, answers a waiting client (the row is marked replied once that reply went out), removes the request's
// store rows and drops its reply lock entry. Failures are logged, never returned.
boost::asio::awaitable<void> finalize_stale_request(const FinalizeDeps& deps, db::PgPool pool,
                                                    const db::entities::api_request::UnrepliedRequest& row,
                                                    FinalizeReason reason, LockHeld held = LockHeld::No);

struct AsyncTimeoutDeps {
  FinalizeDeps finalize;
  AsyncTimeoutSettings settings;
  // This dispatcher's name among the instances (instance_name).
  std::string instance;
};

// One pass: the open rows older than the time-out that this instance may finish (its own, and
// those of any owner, or of none known, abandoned for twice the store time-to-live), at most 500,
// oldest first; each without store progress within the progress grace is finalised as timed out.
boost::asio::awaitable<void> async_timeout_tick(const AsyncTimeoutDeps& deps);

// The requests whose store rows are about to be reaped: those still open in the journal are
// finalised ("store_reaped"), whatever their age.
boost::asio::awaitable<void> finalize_reaped_unreplied(const FinalizeDeps& deps, const std::vector<std::string>& rpc_ids);

}  // namespace ndd::background
