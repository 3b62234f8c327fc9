// Work across the five tables that track an open command by rpc_id: purging a request's rows,
// its newest activity, and the requests whose newest row is older than a cut-off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

// The tracking tables, in the order every statement below names them.
enum class RequestStoreKind { Job, Vi, Net, Node, Tgt };
inline constexpr std::array<RequestStoreKind, 5> kRequestStoreKinds = {
    RequestStoreKind::Job, RequestStoreKind::Vi, RequestStoreKind::Net, RequestStoreKind::Node, RequestStoreKind::Tgt};
std::string_view table_name(RequestStoreKind kind) noexcept;

// The statements below, built once from the table order above. The newest `ts` of one request
// (column max_ts, NULL when it has no row): the same rpc_id bound to ?1..?5.
const std::string& request_store_latest_ts_sql();
// The requests whose newest row across the tables is older than ?1 (Unix seconds).
const std::string& request_store_stale_ids_sql();
// The purge of one request (?1 = rpc_id): its row in each table, then the vireq_store rows whose
// upper_id or parent is it and the job_store rows whose parent is it.
const std::vector<std::string>& vireq_purge_statements();

// A cheap handle; copies share the store context. Every operation fails with DatabaseError
// "SQLite connection not initialized" while SQLITE_CONN is empty, and with DatabaseError carrying
// the database's text otherwise. Nothing is logged here.
class TimeoutScan {
 public:
  explicit TimeoutScan(std::shared_ptr<const SqliteContext> ctx) : ctx_(std::move(ctx)) {}

  // Deletes the request's row from each tracking table, the vireq_store rows whose upper_id or
  // parent is it and the job_store rows whose parent is it (one level deep), all in one
  // transaction: a failure leaves every row in place, and the purge can simply be repeated.
  boost::asio::awaitable<Result<void, error::DispatcherError>> purge_tracking(std::string rpc_id) const;
  // The newest `ts` among the request's rows, or none when it has none.
  boost::asio::awaitable<Result<std::optional<std::int64_t>, error::DispatcherError>> heartbeat_ts(
      std::string rpc_id) const;
  // The requests whose newest row, across the five tables, is strictly older than `cutoff`; each
  // once, in the database's order.
  boost::asio::awaitable<Result<std::vector<std::string>, error::DispatcherError>> list_stale_rpc_ids(
      std::int64_t cutoff) const;

 private:
  std::shared_ptr<const SqliteContext> ctx_;
};

}  // namespace ndd::stores
