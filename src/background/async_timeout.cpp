/*
 * Ends asynchronous requests that got no reply from their agent in time. The periodic tick selects
 * old unreplied journal rows and spares those with recent progress; a second entry takes the ids
 * of operations already deleted from the store. Both hand each row to one finalizer, which writes
 * the error outcome first and goes on only if that write took effect. It then undoes what the
 * request left behind, answers a client still waiting and clears the tracking.
 */
#include "background/async_timeout.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "completion/unit.hpp"
#include "config/config.hpp"
#include "db/entities/api_request/claim.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/lock.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/request_stores.hpp"

namespace ndd::background {

namespace {

namespace asio = boost::asio;
namespace journal = db::entities::api_request;
namespace vm = db::entities::vm;
using ::nivaro_observability::Level;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::async_timeout";
// Ten years of 366 days. Even the longest span derived below, twice the timeout plus grace, comes
// to about 40 years, which can be subtracted from the clock without overflow.
constexpr std::int64_t kMaxTimeoutSecs = 10LL * 366 * 24 * 3600;
// The context the admin status revert names.
constexpr std::string_view kRevertContext = "async_timeout";
constexpr std::string_view kCreateMethod = "vms-create";

// Fractions are dropped: 1800.9 seconds count as 1800.
std::int64_t whole_seconds_between(db::Timestamp from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

db::Timestamp as_timestamp(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

// "/params/vm_id" of the journalled request, when it is a JSON integer that fits 32 bits.
std::optional<std::int32_t> params_vm_id(const std::optional<nlohmann::json>& params) {
  // The journalled value is the whole request, so its own "params" object is looked up first and
  // vm_id inside that. A missing or wrongly typed level gives none.
  if (!params || !params->is_object()) return std::nullopt;
  const auto inner = params->find("params");
  if (inner == params->end() || !inner->is_object()) return std::nullopt;
  const auto value = inner->find("vm_id");
  if (value == inner->end() || !value->is_number_integer()) return std::nullopt;
  // The JSON library counts unsigned numbers as integers too. They are read as unsigned, since a
  // value above the signed 64-bit range would otherwise turn negative before the range check.
  // 4294967297 gives none here, where a bare cast would make it 1.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  const auto v = value->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Outlasts the timeout by at least one second even when the grace is 0: a timeout of 1800 then
// gives 1801.
std::int64_t AsyncTimeoutSettings::store_ttl_secs() const noexcept {
  return timeout_secs + std::max<std::int64_t>(store_grace_secs, 1);
}

// With a timeout of 1800 and a store grace of 300 this is 4200 seconds.
std::int64_t AsyncTimeoutSettings::abandoned_after_secs() const noexcept { return 2 * store_ttl_secs(); }

// Values out of range are moved to the nearest limit, not refused: a timeout of 0 becomes 1 second
// and a negative grace becomes 0.
AsyncTimeoutSettings async_timeout_settings(const config::Config& config) {
  return AsyncTimeoutSettings{
      .timeout_secs = std::clamp<std::int64_t>(config.async_request_timeout_secs, 1, kMaxTimeoutSecs),
      .progress_grace_secs = std::clamp<std::int64_t>(config.async_progress_grace_secs, 0, kMaxTimeoutSecs),
      .store_grace_secs = std::clamp<std::int64_t>(config.async_store_grace_secs, 0, kMaxTimeoutSecs),
  };
}

std::string_view finalize_reason_label(FinalizeReason reason) noexcept {
  switch (reason) {
    case FinalizeReason::AgentTimeout:
      return "agent_timeout";
    case FinalizeReason::StoreReaped:
      return "store_reaped";
    case FinalizeReason::OrphanReply:
      return "orphan_reply";
  }
  // Reached only by a value that matches no case above.
  return "agent_timeout";
}

// A timeout and a reaped store entry share one code; only the logged label tells them apart.
std::int32_t finalize_reason_code(FinalizeReason reason) noexcept {
  return reason == FinalizeReason::OrphanReply ? journal::kReplyWithoutTrackedRequest : journal::kTimeoutNoAgentReply;
}

std::optional<core::Uuid> parse_stale_rpc_id(std::string_view text) { return core::Uuid::parse(text); }

// Finishes one request. A busy lock, a failed outcome write or an outcome already present ends the
// call before anything is undone. After the write, each undo step stands alone: a failure is
// logged and the next step still runs. deps and row are references and must outlive the coroutine,
// as they do when the caller awaits it directly.
asio::awaitable<void> finalize_stale_request(const FinalizeDeps& deps, db::PgPool pool,
                                             const journal::UnrepliedRequest& row, FinalizeReason reason,
                                             LockHeld held) {
  const std::string rpc_id = row.id.to_string();
  // A reply being applied to this request finishes it, or leaves it to a later pass: never both.
  std::shared_ptr<void> hold;
  // A caller that already holds the request's lock skips this step, and hold then stays empty.
  if (held == LockHeld::No && deps.request_locks.try_lock) {
    hold = deps.request_locks.try_lock(rpc_id, co_await asio::this_coro::executor);
    if (!hold) {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}}),
                "async_timeout: reply in progress, left for a later pass");
      co_return;
    }
  }
  // The job is read once, before the outcome is written: the write may let a late reply purge it.
  auto job_read = co_await deps.stores.jobs().get(rpc_id);
  // A failed read and a missing record both leave job empty; job_read is kept so that the steps
  // below can log which it was.
  const std::optional<stores::JobRecord> job = job_read ? *job_read : std::nullopt;
  auto vi_read = co_await deps.stores.vi().get(rpc_id);
  const std::optional<std::int32_t> vi_vm_id = vi_read && *vi_read ? (*vi_read)->vm_id : std::nullopt;
  // A creation's command (a clone's too) names the VM it creates.
  const bool creation = vi_vm_id && (*vi_read)->method == kCreateMethod;

  const std::int32_t code = finalize_reason_code(reason);
  const std::string_view message = reason == FinalizeReason::OrphanReply ? journal::kReplyWithoutTrackedRequestMessage
                                                                         : journal::kTimeoutNoAgentReplyMessage;
  // The same value is stored with the row and sent to the client, so both tell the same story.
  const nlohmann::json error_reply = jsonrpc::json_rpc_error_value(rpc_id, code, message);
  // True only if an answer can really be sent: the request is synchronous, its job has a reply
  // address and a publisher is set. The outcome statement is given the opposite, and a waiting
  // client's row is marked as replied only after the publish succeeds.
  const bool waiting = row.sync_req && job && !job->reply_to.empty() && deps.publish_client_reply;

  // The answer a waiting client gets goes through the completion of every request: the outcome
  // statement first, the reply once the request's pending work is undone.
  const completion::Unit unit{.pool = pool, .publish = deps.publish_client_reply, .marks = deps.reply_marks};
  auto written = co_await completion::record(unit, {.statement = [&](db::Tx& tx) {
                                                 return journal::fail_request_timeout(tx, row.id, code, error_reply,
                                                                                      !waiting);
                                               }});
  // Nothing has been undone or purged at this point, so a later tick can take the request up
  // again.
  if (!written) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"error", written.error().text()}}),
              "async_timeout: fail_request_timeout failed");
    co_return;
  }
  // False means another path finished the request first. Going on would undo the effects of a
  // request that really completed and could answer its client twice.
  if (!*written) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}}),
              "async_timeout: real callback already finalized this request, skipping");
    co_return;
  }

  // Three sources in turn: the command's stored context, the job, then the journalled parameters,
  // which remain when both store records are gone.
  std::optional<std::int32_t> vm_id = vi_vm_id;
  if (!vm_id && job) vm_id = job->vm_id;
  if (!vm_id) vm_id = params_vm_id(row.params);
  if (!vm_id) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}}), "async_timeout: no vm_id resolved, unlock skipped");
  } else {
    const std::int64_t vm_field = *vm_id;
    // Only a lock this request took is released: an operator's or another request's stays.
    if (job && job->vm_locked) {
      // The lock flag belongs to the job, so the job's own VM is preferred. For a clone the two
      // can differ: with 7 in the job and 12 in the command's context, 7 is unlocked and 12 has
      // its space released.
      const std::int32_t target = job->vm_id.value_or(*vm_id);
      auto unlocked = co_await pool.tx([&](db::Tx& tx) { return vm::unlock_vm(tx, target); });
      // A VM that no longer exists has no lock left to release, so this is not logged as an error.
      if (!unlocked && unlocked.error().kind == db::DbErrorKind::RecordNotFound) {
        NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}, {"vm_id", std::int64_t{target}}}),
                  "async_timeout: vm already removed, unlock skipped");
      } else if (!unlocked) {
        NLOG_WITH(Level::Error, kLogTarget,
                  ({{"rpc_id", rpc_id}, {"vm_id", std::int64_t{target}}, {"error", unlocked.error().text()}}),
                  "async_timeout: unlock_vm failed");
      }
    } else {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}, {"vm_id", vm_field}}),
                "async_timeout: vm lock not taken by this request, unlock skipped");
    }

    // A creation that ends here registers no disks: the space it held against the quota goes.
    if (creation) {
      // The creation flag is true only when vi_vm_id is set, so it can be dereferenced here.
      auto released = co_await pool.tx([&](db::Tx& tx) { return vm::release_creation_space(tx, *vi_vm_id); });
      if (!released)
        NLOG_WITH(Level::Error, kLogTarget,
                  ({{"rpc_id", rpc_id}, {"vm_id", vm_field}, {"error", released.error().text()}}),
                  "async_timeout: release_creation_space failed");
    }

    // Zero stands for a method with no admin status to take back.
    if (const std::int32_t speculative = vm::method_admin_status_code(row.method); speculative != 0) {
      // The revert needs the job's internal flag, so without a job record the status is left
      // alone.
      if (!job_read) {
        NLOG_WITH(Level::Debug, kLogTarget,
                  ({{"rpc_id", rpc_id}, {"vm_id", vm_field}, {"error", job_read.error().to_string()}}),
                  "async_timeout: JobStore lookup failed for admin revert");
      } else if (!job) {
        NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}, {"vm_id", vm_field}}),
                  "async_timeout: no job record, admin status left as is");
      } else if (deps.revert_admin_status) {
        co_await deps.revert_admin_status(job->internal, kRevertContext, pool, *vm_id, speculative);
      }
    }
  }

  // A setting written ahead of the command the agent never answered goes back; an orphan reply's
  // agent did answer, and what it said is not known here.
  if (reason != FinalizeReason::OrphanReply && deps.revert_vm_setting && vi_read && *vi_read && (*vi_read)->vm_id &&
      stores::contexts::PrevVmSetting::from_carrier((*vi_read)->params)) {
    // Uses the VM id from the same record as the old setting, with no fallback to the job or the
    // parameters.
    co_await deps.revert_vm_setting(pool, kRevertContext, (*vi_read)->params, *(*vi_read)->vm_id);
  }

  // The reply comes after the undo steps, so a client that retries at once finds the VM already
  // released. If a reply address exists but no publisher is set, nothing is sent or logged.
  if (row.sync_req) {
    if (!job_read) {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}, {"error", job_read.error().to_string()}}),
                "async_timeout: JobStore lookup failed for best-effort reply");
    } else if (!job || job->reply_to.empty()) {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"rpc_id", rpc_id}}),
                "async_timeout: sync_req but no live JobStore reply_to, nowhere to reply");
    } else if (waiting) {
      auto sent = co_await completion::publish(unit, error_reply.dump(), job->reply_to, rpc_id, std::nullopt);
      if (!sent) {
        // The row keeps its outcome unmarked: a retry of the same id is answered from it.
        NLOG_WITH(Level::Warn, kLogTarget, ({{"rpc_id", rpc_id}, {"error", sent.error().to_string()}}),
                  "async_timeout: best-effort client reply failed");
      } else {
        // Marking follows the publish: a stop between the two leaves an answered row unmarked,
        // never a marked row unanswered.
        co_await completion::mark_replied(unit, row.id);
      }
    }
  }

  // Runs even if the reply or an undo step failed. The outcome is written, so another pass would
  // stop at the check above and not repeat them.
  if (auto purged = co_await deps.stores.timeout_scan().purge_tracking(rpc_id); !purged)
    NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"error", purged.error().to_string()}}),
              "async_timeout: purge_tracking failed");
  // A transfer port the request held cools down and becomes free.
  if (auto ports = deps.stores.snd_rcv_ports(); ports) (void)(*ports)->release(rpc_id);

  // Let go before forget, so that this call no longer holds the lock when its entry is dropped.
  hold.reset();
  if (deps.request_locks.forget) deps.request_locks.forget(rpc_id);

  const auto now = deps.stores.clock().system();
  NLOG_WITH(Level::Warn, kLogTarget,
            ({{"rpc_id", rpc_id},
              {"method", row.method},
              {"age_secs", whole_seconds_between(row.ts, now)},
              {"reason", std::string(finalize_reason_label(reason))}}),
            "async_timeout: finalized stale async request");
}

// One pass over the stale rows, handled one after another. A missing pool or a failed query ends
// the pass, while a failed heartbeat read skips only its own row. The time is taken once, so all
// rows are judged against the same moment however long the pass lasts.
asio::awaitable<void> async_timeout_tick(const AsyncTimeoutDeps& deps) {
  auto pool = deps.finalize.postgres();
  if (!pool) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", pool.error().to_string()}}),
              "async_timeout: postgres pool unavailable, skipping tick");
    co_return;
  }
  const auto& settings = deps.settings;
  const auto now = deps.finalize.stores.clock().system();
  const std::int64_t now_unix = deps.finalize.stores.clock().unix_seconds();
  const db::Timestamp cutoff = as_timestamp(now - std::chrono::seconds(settings.timeout_secs));
  // The earlier of the two limits: with a timeout of 1800 and a store grace of 300, cutoff lies
  // 1800 seconds back and this one 4200.
  const db::Timestamp abandoned_before = as_timestamp(now - std::chrono::seconds(settings.abandoned_after_secs()));

  auto rows = co_await pool->tx([&](db::Tx& tx) {
    return journal::fetch_stale_unreplied(tx, cutoff, deps.instance, abandoned_before);
  });
  if (!rows) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", rows.error().text()}}),
              "async_timeout: fetch_stale_unreplied failed");
    co_return;
  }
  const auto scan = deps.finalize.stores.timeout_scan();
  for (const auto& row : *rows) {
    const std::string rpc_id = row.id.to_string();
    auto heartbeat = co_await scan.heartbeat_ts(rpc_id);
    // An unreadable heartbeat must not pass for a missing one, or a request still making progress
    // could be ended.
    if (!heartbeat) {
      NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id}, {"error", heartbeat.error().to_string()}}),
                "async_timeout: heartbeat_ts failed, skipping this tick");
      continue;
    }
    // Age is compared in whole seconds, so with a timeout of 1800 a row aged 1800.9 seconds still
    // waits and one aged 1801 goes on.
    if (whole_seconds_between(row.ts, now) <= settings.timeout_secs) continue;
    // Progress within the grace keeps the request alive; exactly at the limit does not.
    if (*heartbeat && **heartbeat > now_unix - settings.progress_grace_secs) continue;
    co_await finalize_stale_request(deps.finalize, *pool, row, FinalizeReason::AgentTimeout);
  }
}

// Neither age nor heartbeat is checked here, since the store has already given these operations
// up. Ids whose rows are no longer unreplied drop out in the query, and the finalizer's own
// outcome check covers a reply that arrives after it.
asio::awaitable<void> finalize_reaped_unreplied(const FinalizeDeps& deps, const std::vector<std::string>& rpc_ids) {
  if (rpc_ids.empty()) co_return;
  std::vector<core::Uuid> ids;
  for (const auto& text : rpc_ids) {
    // One malformed id is skipped without holding up the others.
    if (auto id = parse_stale_rpc_id(text)) {
      ids.push_back(*id);
    } else {
      NLOG_WITH(Level::Trace, kLogTarget, ({{"rpc_id", text}}),
                "async_timeout: non-UUID rpc_id in stale store scan, skipping");
    }
  }
  // With no usable id left, neither the pool nor the database is touched.
  if (ids.empty()) co_return;
  auto pool = deps.postgres();
  if (!pool) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", pool.error().to_string()}}),
              "async_timeout: postgres pool unavailable for finalize_reaped_unreplied");
    co_return;
  }
  auto rows = co_await pool->tx([&](db::Tx& tx) { return journal::fetch_unreplied_by_ids(tx, ids); });
  if (!rows) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", rows.error().text()}}),
              "async_timeout: fetch_unreplied_by_ids failed");
    co_return;
  }
  for (const auto& row : *rows) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", row.id.to_string()}, {"method", row.method}}),
              "async_timeout: reaping store-deleted operation still unreplied");
    co_await finalize_stale_request(deps, *pool, row, FinalizeReason::StoreReaped);
  }
}

}  // namespace ndd::background
