/*
 * Takes one event from a node's agent and brings the VM's database state in line with it. Events
 * that name a pool go to the pool handler; the others are validated, matched to their sender,
 * passed to the migration side, tested against the observation barrier and written as status,
 * followed by the console address and the guest follow-up. The order counts: the migration side
 * hears of an event before it can be dropped as stale, and confirmed starts are counted before the
 * write. Events dropped here still end as success.
 */
#include "callbacks/vm/event.hpp"

#include <chrono>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "callbacks/shared/node_identity.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "callbacks/vm/dispatch_helpers.hpp"
#include "callbacks/vm/event_support.hpp"
#include "callbacks/vm/guest_completion.hpp"
#include "callbacks/vm/pool_state.hpp"
#include "core/integer.hpp"
#include "db/entities/vm/agent_event.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::vm {

namespace {

namespace vmdb = db::entities::vm;
using nivaro_observability::Level;
using nlohmann::json;
using Outcome = Result<void, error::DispatcherError>;

// Event status and admin status share these codes: the first two are compared with both, kRemoved
// with the admin status only.
constexpr std::int32_t kOffline = 1;
constexpr std::int32_t kStarted = 3;
constexpr std::int32_t kRemoved = 9;

// The range is checked before narrowing, so 2147483648 gives nothing and does not wrap to a
// negative number.
std::optional<std::int32_t> as_i32(const json* value) {
  if (value == nullptr) return std::nullopt;
  const auto v = core::json_value_as_i64(*value);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Null means no object or no such key. A key holding JSON null still gives a pointer, so a null
// vm_id does not fall back to jname.
const json* member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Both failures end the event; NoVmId is kept apart only so that it is logged.
enum class Validation : std::uint8_t { Valid, NoVmId, Ignored };

// The VM fields of an event: the id (`vm_id` when present, else `jname`), status 0 or more,
// progress 0 to 100, and data.
Validation validate(const json& body, VmAgentEvent& out) {
  const json* id = member(body, "vm_id");
  if (id == nullptr) id = member(body, "jname");
  if (id == nullptr || !core::json_value_as_i64(*id)) return Validation::NoVmId;
  // An integer too large for 32 bits, such as 4294967296, gives nothing here and is Ignored, not
  // NoVmId.
  const auto vm_id = as_i32(id);
  if (!vm_id || *vm_id < vmdb::kFirstUserVmId) return Validation::Ignored;
  const auto status = as_i32(member(body, "status"));
  const auto progress = as_i32(member(body, "progress"));
  if (!status || *status < 0 || !progress || *progress < 0 || *progress > 100) return Validation::Ignored;
  const json* data = member(body, "data");
  // Written only on the valid path, so the caller must not use the event after another result.
  // Missing data becomes JSON null.
  out = VmAgentEvent{*vm_id, *status, *progress, data ? *data : json(nullptr)};
  return Validation::Valid;
}

UtcTime to_utc(const vmdb::TimestampTz& t) { return UtcTime(t.instant.time_since_epoch()); }

// Rounds down to whole microseconds, so the stamp is never later than the time given.
vmdb::TimestampTz to_timestamp(UtcTime t) {
  return vmdb::TimestampTz{std::chrono::floor<std::chrono::microseconds>(t), 0};
}

// UTC with microseconds: 2026-01-01T00:00:00.000000Z.
std::string rfc3339(UtcTime t) {
  // Rounding down keeps the remainder between 0 and 999999 microseconds, which fits the six digits
  // even for times before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, micros);
}

// The quiet period counts as migrating too, so status writes stay off while it lasts.
bool migrating(const ReplyAreaContext& ctx, std::int32_t vm_id) {
  return vm_in_migration(ctx.stores, vm_id) || vm_in_migration_quiet_period(ctx.stores, vm_id);
}

// The sender, where the broker names it: a known node's agent, and for a VM bound to a node that
// node's.
boost::asio::awaitable<bool> from_expected_peer(const ReplyAreaContext& ctx, db::PgPool& pool,
                                                const amqp::MessageContext& message, std::int32_t vm_id) {
  // Without a sender named by the broker, or without an open pool to look it up in, there is
  // nothing to compare and the event passes. The caller reports the closed pool itself.
  if (!message.user_id || !pool.is_open()) co_return true;
  auto sender = co_await check_node_by_hostname(pool, *message.user_id, message.user_id);
  if (!sender) {
    NLOG_ERROR(kLogTarget, "VI_EVENT: sender check failed user_id={}: {}", *message.user_id,
               sender.error().to_string());
    co_return false;
  }
  if (!*sender) {
    NLOG_WARN(kLogTarget, "VI_EVENT: event refused user_id={}: {}", *message.user_id, sender->refusal);
    co_return false;
  }
  auto rhost = co_await pool.tx([&](db::Tx& tx) { return vmdb::fetch_vm_rhost(tx, vm_id); });
  // Three cases pass: the VM's node could not be read, it has none, or it is the sender's own.
  // Only a known, different node drops the event.
  if (!rhost || !*rhost || **rhost == sender->node->id) co_return true;
  NLOG_WITH(Level::Warn, kLogTarget,
            ({{"vm_id", std::int64_t{vm_id}}, {"user_id", *message.user_id}, {"rhost", std::int64_t{**rhost}}}),
            "VI_EVENT: event from unexpected peer dropped");
  co_return false;
}

}  // namespace

boost::asio::awaitable<Outcome> handle_vm_agent_event(const ReplyAreaContext& ctx, const amqp::MessageContext& message) {
  auto parsed = parse_reply(message.body);
  if (!parsed) {
    NLOG_DEBUG(kLogTarget, "VI_EVENT: failed to parse body: {}", parsed.error().to_string());
    co_return Outcome{};
  }
  const json& body = *parsed;
  NLOG_DEBUG(kLogTarget, "VI_EVENT: received");
  const json* method = member(body, "method");
  NLOG_TRACE(kLogTarget, "VI_EVENT method={} body: {}",
             method && method->is_string() ? method->get_ref<const std::string&>() : std::string("event"),
             publish::masked_body(body));

  // Comes before validation, so a text pool_name takes the pool path even when the event also
  // names a VM.
  if (const json* pool_name = json_at(body, {"data", "pool_name"}); pool_name && pool_name->is_string())
    co_return co_await handle_pool_state_event(ctx, body);

  VmAgentEvent event;
  switch (validate(body, event)) {
    case Validation::NoVmId: NLOG_DEBUG(kLogTarget, "VI_EVENT: no vm_id/jname in event"); co_return Outcome{};
    case Validation::Ignored: co_return Outcome{};
    case Validation::Valid: break;
  }
  const std::int32_t vm_id = event.vm_id;
  db::PgPool pool = ctx.postgres;
  if (!co_await from_expected_peer(ctx, pool, message, vm_id)) co_return Outcome{};

  // Runs ahead of the pool and barrier checks, so the migration side gets the event even when the
  // database is closed or the event turns out stale.
  forward_vm_event_to_migration(ctx.stores, event);

  if (!pool.is_open())
    co_return Outcome(unexpected(error::DispatcherError::DatabaseError("PostgreSQL pool not initialized")));

  const CorrelationTime event_time = correlation_id_time(message.correlation_id);
  const std::string corr_id = message.correlation_id.value_or("");

  // The barrier: none read (the read failed), or the decision.
  std::optional<BarrierCheck> barrier;
  // The result nests three answers. A failed read leaves the barrier empty and the event goes on;
  // no row means an unknown VM and ends it; a row without a time is checked as having no barrier.
  auto read = co_await pool.tx([&](db::Tx& tx) { return vmdb::fetch_vm_status_barrier(tx, vm_id); });
  if (!read) {
    NLOG_ERROR(kLogTarget, "VI_EVENT: fetch_vm_status_barrier failed vm_id={}: {}", vm_id, read.error().text());
  } else if (!*read) {
    NLOG_ERROR(kLogTarget, "An event for unknown VM id=={} has been received (agent status={}, progress={})", vm_id,
               event.status, event.progress);
    co_return Outcome{};
  } else {
    const auto observed = **read ? std::optional<UtcTime>(to_utc(***read)) : std::nullopt;
    const UtcTime now = std::chrono::system_clock::now();
    barrier = check_status_barrier(event_time, observed, now, kStatusBarrierToleranceSecs);
    switch (barrier->kind) {
      case BarrierCheck::Kind::Unguarded:
        NLOG_DEBUG(kLogTarget, "VI_EVENT: guard not applied vm_id={} reason={}", vm_id, barrier->reason);
        break;
      case BarrierCheck::Kind::Stale:
        NLOG_WITH(Level::Warn, kLogTarget,
                  ({{"vm_id", std::int64_t{vm_id}},
                    {"corr_id", corr_id},
                    {"status", std::int64_t{event.status}},
                    {"progress", std::int64_t{event.progress}},
                    {"event_ts", rfc3339(event_time.at)},
                    {"observed_at", rfc3339(*observed)},
                    {"lag_vs_barrier_secs", barrier->lag_vs_barrier_secs},
                    {"lag_vs_dedezu_secs", barrier->lag_vs_now_secs}}),
                  "VI_EVENT: stale event dropped");
        co_return Outcome{};
      case BarrierCheck::Kind::Fresh: break;
    }
  }

  std::optional<vmdb::VmOsTypeInfo> details;
  // If this read fails or finds nothing, the status is still written, but the guest follow-up at
  // the end is skipped.
  if (auto got = co_await pool.tx([&](db::Tx& tx) { return vmdb::vm_get_os_type(tx, vm_id); }); !got)
    NLOG_ERROR(kLogTarget, "VI_EVENT: vm_get_os_type failed vm_id={}: {}", vm_id, got.error().text());
  else
    details = std::move(*got);

  // Read before this event's own history row is written.
  std::int64_t offline_count = 0;
  if (event.status == kOffline) {
    // Asked for offline events only. For other events, and when the read fails, the count stays 0.
    auto count = co_await pool.tx([&](db::Tx& tx) { return vmdb::vm_has_confirmed_start(tx, vm_id); });
    if (count) offline_count = *count;
  }

  // Only the status write is skipped for a migrating VM; the console address and the follow-up
  // below are still reached.
  if (migrating(ctx, vm_id)) {
    NLOG_DEBUG(kLogTarget,
               "VI_EVENT: status_map not written vm_id={} status={} progress={} (migration in flight; status is owned "
               "by the pipeline)",
               vm_id, event.status, event.progress);
  } else if (!barrier) {
    // With no barrier to go by, this plain update carries no time and cannot reject the event as
    // stale.
    auto written = co_await pool.tx(
        [&](db::Tx& tx) { return vmdb::update_vm_status(tx, vm_id, event.status, event.progress); });
    if (!written) NLOG_ERROR(kLogTarget, "VI_EVENT: update_vm_status failed vm_id={}: {}", vm_id, written.error().text());
  } else {
    // A fresh event is stamped with its own time. An unguarded one may carry no usable time, so it
    // gets the current one; stale events have already returned.
    const UtcTime stamp =
        barrier->kind == BarrierCheck::Kind::Fresh ? event_time.at : UtcTime(std::chrono::system_clock::now());
    // The first check ran in a transaction of its own, so the barrier may have moved since. The
    // write tests again with the same tolerance, and a Stale outcome ends the event before the
    // console address or any follow-up.
    auto written = co_await pool.tx([&](db::Tx& tx) {
      return vmdb::update_vm_status_from_event(tx, vm_id, event.status, event.progress, to_timestamp(stamp),
                                               kStatusBarrierToleranceSecs);
    });
    if (!written) {
      NLOG_ERROR(kLogTarget, "VI_EVENT: update_vm_status_from_event failed vm_id={}: {}", vm_id,
                 written.error().text());
    } else if (*written == vmdb::StatusEventOutcome::Stale) {
      NLOG_WITH(Level::Warn, kLogTarget,
                ({{"vm_id", std::int64_t{vm_id}},
                  {"corr_id", corr_id},
                  {"status", std::int64_t{event.status}},
                  {"progress", std::int64_t{event.progress}}}),
                "VI_EVENT: stale event dropped (rejected by barrier on write, race with inventory)");
      co_return Outcome{};
    }
  }

  if (event.status == kStarted && event.progress == 100) {
    // Without an integer port the stored console address is left alone. With one, the update runs
    // even if the bind address is missing or no text, and then passes no address.
    if (const auto port = as_i32(json_at(body, {"data", "vnc_port"}))) {
      const json* bind = json_at(body, {"data", "bhyve_vnc_tcp_bind"});
      const auto address = bind && bind->is_string() ? std::optional<std::string>(bind->get<std::string>()) : std::nullopt;
      auto bound = co_await pool.tx([&](db::Tx& tx) { return vmdb::update_vm_vnc(tx, vm_id, address, *port); });
      if (!bound) NLOG_ERROR(kLogTarget, "VI_EVENT: update_vm_vnc failed vm_id={}: {}", vm_id, bound.error().text());
    }
  }

  NLOG_DEBUG(kLogTarget, "VI event dispatched; DB updated. VM id=={} (svc=={}); status=={}; progress=={}", vm_id,
             details ? details->service_id : 0, event.status, event.progress);

  // Asked again because a migration may have begun or ended during the awaited queries since the
  // first check.
  const bool still_migrating = migrating(ctx, vm_id);
  if (!details || details->admin_status == kOffline || details->admin_status == kRemoved) co_return Outcome{};
  const bool started =
      co_await run_guest_completion_sequence(ctx, pool, event, *details, offline_count, still_migrating);
  // Reconciles only a VM that should be running but is fully offline, with no migration and
  // nothing started by the sequence above. Admin status 3 with event status 1 at progress 100
  // qualifies; progress 50 does not.
  if (details->admin_status == kStarted && event.status == kOffline && event.progress == 100 && !still_migrating &&
      !started)
    co_await reconcile_admin_status(ctx, pool, vm_id, body);
  co_return Outcome{};
}

}  // namespace ndd::callbacks::vm
