/*
 * Runs the periodic housekeeping of the dispatcher: maintenance_loop calls maintenance_pass again
 * and again, and a pass runs its steps one after another, each inside guarded, so that one failing
 * step does not cost the others their turn. Two steps are written out here. reconcile_pd_replace
 * audits and ends disk replacements that ran out of time, and cleanup_sqlite_rpc_stores finalises
 * and purges operations past the store's lifetime. The steps keep no state of their own between
 * passes; what a step could not finish is found again through the stores.
 */
#include "background/maintenance.hpp"

#include <exception>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "config/config.hpp"
#include "core/runtime/periodic.hpp"
#include "core/security/security_event.hpp"
#include "background/counters.hpp"
#include "background/reserve_reconcile.hpp"
#include "background/vm_status_reap.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/request_stores.hpp"
#include "core/security/emit.hpp"

namespace ndd::background {

namespace {

namespace asio = boost::asio;
namespace journal = db::entities::api_request;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
constexpr std::string_view kPdReplace = "pd-replace";

// A step that throws is logged and the pass goes on; a cancellation ends the pass.
asio::awaitable<void> guarded(std::string_view step, std::function<asio::awaitable<void>()> body) {
  try {
    // `body` is a by-value parameter, so the closure lives in this frame until the step ends. The
    // steps are lambda coroutines that reach their captures through that closure, also after a
    // suspension.
    co_await body();
  } catch (const boost::system::system_error& e) {
    // Rethrown so that the remaining steps are skipped and the cancellation reaches the loop.
    if (e.code() == asio::error::operation_aborted) throw;
    NLOG_ERROR(kLogTarget, "maintenance step {} failed: {}", step, e.what());
  } catch (const std::exception& e) {
    NLOG_ERROR(kLogTarget, "maintenance step {} failed: {}", step, e.what());
  }
}

std::optional<std::int32_t> json_i32(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are checked in their own type. Read as int64, 18446744073709551615 would turn
  // into -1 and pass the range check below; here it gives nullopt, as does 2147483648.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

core::security::SecurityEvent disk_replace_timed_out(const nlohmann::json& params) {
  core::security::SecurityEvent event;
  event.event_type = core::security::SecurityEventType::DiskReplaceTimedOut;
  event.result = "failure";
  event.object_type = "disk";
  if (const auto pool = params.find("pool"); pool != params.end() && pool->is_string())
    event.object_id = pool->get<std::string>();
  nlohmann::json details = nlohmann::json::object();
  for (const char* key : {"node_id", "pool", "device", "new_device", "donor_model", "donor_serial"}) {
    // Missing and null fields are left out, and if none is left the event gets no details at all.
    if (const auto it = params.find(key); it != params.end() && !it->is_null()) details[key] = *it;
  }
  if (!details.empty()) event.details = std::move(details);
  return event;
}

AsyncTimeoutDeps timeout_deps(const MaintenanceDeps& deps) {
  return AsyncTimeoutDeps{.finalize = deps.finalize,
                          .settings = async_timeout_settings(deps.config),
                          .instance = deps.instance};
}

}  // namespace

asio::awaitable<void> reconcile_pd_replace(const MaintenanceDeps& deps) {
  const std::int64_t cutoff = deps.stores.clock().unix_seconds() - kPdReplaceTimeoutSecs;
  auto records = co_await deps.stores.nodes().list_stale_by_method(std::string(kPdReplace), cutoff);
  if (!records) {
    NLOG_ERROR(kLogTarget, "reconcile pd-replace: list_stale_by_method failed: {}", records.error().to_string());
    co_return;
  }
  const auto scan = deps.stores.timeout_scan();
  for (const auto& record : *records) {
    // Params that are not an object become an empty one: the record is still audited and purged,
    // with node_id 0 and no guard to release.
    const nlohmann::json params = record.params.is_object() ? record.params : nlohmann::json::object();
    const std::int32_t node_id = json_i32(params, "node_id").value_or(0);
    // The audit comes first: whatever fails below, the time-out is on record.
    core::security::emit_or_report(deps.emit_security_event, disk_replace_timed_out(params), kLogTarget);
    // The pool's guard, the donor disk's and the replaced disk's.
    for (const char* key : {"pool", "donor_resource", "device_resource"}) {
      if (const auto held = params.find(key); held != params.end() && held->is_string())
        deps.stores.pd_guard().release(node_id, held->get<std::string>(), record.rpc_id);
    }

    // Stays false on four paths: an rpc_id that is no UUID, no PostgreSQL pool, a failed fetch,
    // and no unreplied row for the id. All of them end in the purge below.
    bool finalised = false;
    if (const auto id = parse_stale_rpc_id(record.rpc_id); !id) {
      NLOG_ERROR(kLogTarget, "reconcile pd-replace: invalid rpc_id UUID {}: {}", record.rpc_id,
                 journal::uuid_parse_message(record.rpc_id));
    } else if (auto pool = deps.finalize.postgres(); !pool) {
      NLOG_ERROR(kLogTarget, "reconcile pd-replace: postgres pool unavailable: {}", pool.error().to_string());
    } else {
      auto rows = co_await pool->tx([&](db::Tx& tx) { return journal::fetch_unreplied_by_ids(tx, {*id}); });
      if (!rows) {
        NLOG_ERROR(kLogTarget, "reconcile pd-replace: fetch_unreplied_by_ids failed for rpc_id={}: {}", record.rpc_id,
                   rows.error().text());
      } else if (!rows->empty()) {
        // The finaliser removes the store rows itself.
        co_await finalize_stale_request(deps.finalize, *pool, rows->front(), FinalizeReason::AgentTimeout);
        finalised = true;
      }
    }
    if (!finalised) {
      // Nobody else has removed the tracking on these paths. Left in place, the record could be
      // listed as stale at the next pass and audited again.
      if (auto purged = co_await scan.purge_tracking(record.rpc_id); !purged)
        NLOG_ERROR(kLogTarget, "reconcile pd-replace: purge_tracking failed for rpc_id={}: {}", record.rpc_id,
                   purged.error().to_string());
    }
    NLOG_WARN(kLogTarget, "reconcile pd-replace: timed_out audited rpc_id={} node_id={}", record.rpc_id, node_id);
  }
}

// Only a failed listing is returned as an error. A purge that fails is logged and the loop goes on
// to the next operation.
asio::awaitable<Result<void, error::DispatcherError>> cleanup_sqlite_rpc_stores(const MaintenanceDeps& deps) {
  const auto settings = async_timeout_settings(deps.config);
  const std::int64_t cutoff = deps.stores.clock().unix_seconds() - settings.store_ttl_secs();
  const auto scan = deps.stores.timeout_scan();
  auto stale = co_await scan.list_stale_rpc_ids(cutoff);
  if (!stale) co_return unexpected(std::move(stale.error()));
  if (stale->empty()) co_return Result<void, error::DispatcherError>{};
  // Before the purge, so that requests without a reply are dealt with while their tracking rows
  // still exist.
  co_await finalize_reaped_unreplied(deps.finalize, *stale);
  std::size_t removed = 0;
  for (const auto& rpc_id : *stale) {
    if (auto purged = co_await scan.purge_tracking(rpc_id); purged) {
      // With 5 stale operations and 1 failed purge the log says removed=4/5, and the call still
      // succeeds.
      ++removed;
    } else {
      NLOG_ERROR(kLogTarget, "cleanup sqlite rpc stores: purge_tracking failed for rpc_id={}: {}", rpc_id,
                 purged.error().to_string());
    }
  }
  NLOG_DEBUG(kLogTarget, "cleanup sqlite rpc stores: removed={}/{} operations older than store_ttl_secs()", removed,
             stale->size());
  co_return Result<void, error::DispatcherError>{};
}

asio::awaitable<void> maintenance_pass(const MaintenanceDeps& deps) {
  co_await guarded("reconcile_pd_replace", [&] { return reconcile_pd_replace(deps); });
  co_await guarded("async_timeout_tick", [&]() -> asio::awaitable<void> {
    // A local of the step's coroutine, so it outlives the tick that is awaited with it.
    const auto timeout = timeout_deps(deps);
    co_await async_timeout_tick(timeout);
  });
  co_await guarded("reap_transient_statuses", [&]() -> asio::awaitable<void> {
    const ReapDeps reap{.postgres = deps.finalize.postgres, .unix_now = [&] { return deps.stores.clock().unix_seconds(); }};
    co_await reap_transient_statuses(reap);
  });
  co_await guarded("reconcile_stuck_reservations", [&]() -> asio::awaitable<void> {
    const ReserveReconcileDeps reserve{.postgres = deps.finalize.postgres,
                                       .ttl_secs = async_timeout_settings(deps.config).timeout_secs};
    co_await reconcile_stuck_reservations(reserve);
  });
  co_await guarded("cleanup_sqlite_rpc_stores", [&]() -> asio::awaitable<void> {
    // This failure arrives as a value and not as an exception, so guarded would not notice it; it
    // is logged here.
    if (auto cleaned = co_await cleanup_sqlite_rpc_stores(deps); !cleaned)
      NLOG_ERROR(kLogTarget, "Failed to cleanup SQLite stores: {}", cleaned.error().to_string());
  });
  co_await guarded("evict_stale_rpc_locks", [&]() -> asio::awaitable<void> {
    if (deps.evict_stale_rpc_locks) deps.evict_stale_rpc_locks();
    // Without a co_return the lambda would be no coroutine, since its body awaits nothing. The
    // same holds for the two steps below.
    co_return;
  });
  co_await guarded("sweep_expired", [&]() -> asio::awaitable<void> {
    deps.stores.sweep_expired();
    co_return;
  });
  co_await guarded("report_api_request_write_failures", [&]() -> asio::awaitable<void> {
    report_api_request_write_failures(deps.counters);
    co_return;
  });
}

asio::awaitable<void> maintenance_loop(const MaintenanceDeps& deps) {
  // `deps` is captured by reference and used by every pass, so the caller must keep it alive until
  // the loop has ended.
  co_await core::runtime::run_periodic(std::chrono::seconds(0), kMaintenancePeriod,
                                       [&deps] { return maintenance_pass(deps); });
}

}  // namespace ndd::background
