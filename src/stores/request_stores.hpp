// Everything the request stores keep for the life of the process, in one object the dispatcher
// owns and hands on through the services context: SQLITE_CONN and the handles of the SQLite
// stores, the once-set callback waiters and send-receive port pool, and the in-memory tables.
// No process-wide global holds any of it.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/set_once.hpp"
#include "core/types/cluster_options.hpp"
#include "db/sqlite/pool.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/clock.hpp"
#include "stores/console_token.hpp"
#include "stores/image_import.hpp"
#include "stores/job.hpp"
#include "stores/migrations.hpp"
#include "stores/net.hpp"
#include "stores/node.hpp"
#include "stores/pd_guard.hpp"
#include "stores/recovery_retry.hpp"
#include "stores/rpc_locks.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "stores/sqlite_context.hpp"
#include "stores/timeout_scan.hpp"
#include "stores/vi.hpp"
#include "stores/vm_check_cache.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

class RequestStores {
 public:
  explicit RequestStores(StoreClock clock = {});
  RequestStores(const RequestStores&) = delete;
  RequestStores& operator=(const RequestStores&) = delete;

  // SQLITE_CONN, filled once when the dispatcher core starts; a second call keeps the first pool
  // and fails with DatabaseError "SQLite connection already set".
  Result<void, error::DispatcherError> set_sqlite_connection(db::sqlite::SqlitePool pool);

  // Handles of the SQLite stores; each operation fails with "SQLite connection not initialized"
  // until the connection is set.
  JobStore jobs() const { return JobStore(sqlite_); }
  ViStore vi() const { return ViStore(sqlite_); }
  NodeStore nodes() const { return NodeStore(sqlite_); }
  NetStore net() const { return NetStore(sqlite_); }
  ImageImportStore image_imports() const { return ImageImportStore(sqlite_); }
  TimeoutScan timeout_scan() const { return TimeoutScan(sqlite_); }

  // SND_RCV_PORTS: fills the slot with the range of the cluster options (logging "initialized
  // send-receive port pool") and takes back the reservations of the commands still open in
  // vireq_store, which a previous process made. Needs the SQLite connection set first. When the
  // slot is filled already it does nothing. The pool is in place even when reading the open
  // commands fails; the error is given for the caller to log. Gives the number restored.
  boost::asio::awaitable<Result<std::size_t, error::DispatcherError>> init_snd_rcv_ports(
      const core::types::ClusterOptions& options);
  // The pool, or InternalError "SndRcvPorts not initialized" while the slot is empty.
  Result<std::shared_ptr<SndRcvPorts>, error::DispatcherError> snd_rcv_ports() const;

  // CALLBACK_WAITERS: fills the slot once; later calls do nothing.
  void init_callback_waiters();
  // The table, or InternalError "CallbackWaiters not initialized" while the slot is empty.
  Result<std::shared_ptr<CallbackWaiters>, error::DispatcherError> callback_waiters() const;

  // Locked inside: reachable through a const handle, as the handler frame and the reply areas hold the stores.
  PdGuard& pd_guard() const noexcept { return pd_guard_; }
  // Locked inside: reachable through a const handle, as the handler frame holds the stores.
  ConsoleTokenStore& console_tokens() const noexcept { return console_tokens_; }
  // Locked inside: reachable through a const handle, as the reply areas hold the stores.
  RecoveryRetry& recovery_retry() const noexcept { return recovery_retry_; }
  // Locked inside: reachable through a const handle, as the migration pipelines and the reply
  // areas hold the stores.
  MigrationLinks& migration_links() const noexcept { return migration_links_; }
  // Locks inside; shared by the VM agents' events and replies and the migrations.
  MigrationWatch& migration_watch() const noexcept { return migration_watch_; }
  // The configuration check caches, one each for the process; locked inside, so reachable through
  // a const handle as the reply areas and the handler frame hold the stores.
  CheckUnsupportedNodes& check_unsupported_nodes() const noexcept { return check_unsupported_nodes_; }
  ConfigCheckResults& check_results() const noexcept { return check_results_; }
  // The per-rpc_id reply locks, one table for the process; locked inside, so reachable through a
  // const handle as the reply areas and the handler frame hold the stores.
  RpcLocks& rpc_locks() const noexcept { return rpc_locks_; }

  // The maintenance tick's sweep of the in-memory tables, after its SQLite store cleanup: the
  // disk guard, the recovery retries, the console tokens, the configuration check outcomes, then
  // the stale callback waiters.
  void sweep_expired();

  const StoreClock& clock() const noexcept { return clock_; }

 private:
  StoreClock clock_;
  std::shared_ptr<SqliteContext> sqlite_;
  core::SetOnce<std::shared_ptr<SndRcvPorts>> snd_rcv_ports_;
  core::SetOnce<std::shared_ptr<CallbackWaiters>> callback_waiters_;
  mutable PdGuard pd_guard_;
  mutable ConsoleTokenStore console_tokens_;
  mutable RecoveryRetry recovery_retry_;
  mutable MigrationLinks migration_links_;
  mutable MigrationWatch migration_watch_;
  mutable CheckUnsupportedNodes check_unsupported_nodes_;
  mutable ConfigCheckResults check_results_;
  mutable RpcLocks rpc_locks_;
};

}  // namespace ndd::stores
