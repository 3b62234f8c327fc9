// The job store: one `job_store` row per agent command whose outcome is still open, keyed by the
// command's rpc_id, with what the reply handler needs to finish the client's request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "stores/pending_record.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

struct JobRecord {
  std::string rpc_id;
  std::string method;    // agent method as sent
  std::string reply_to;  // the client's reply queue; empty when there is none
  bool sync = false;
  std::int32_t processed = 0;
  std::int32_t required = 0;
  std::int32_t errors = 0;
  std::vector<std::string> node_list;
  std::optional<std::string> parent;  // rpc_id of the request this command belongs to
  std::optional<std::int32_t> service_id;
  std::optional<std::string> internal;  // context text for the reply handler
  std::optional<std::string> edge_id;
  std::optional<std::int32_t> vm_id;
  std::optional<std::int32_t> uid;
  std::optional<std::int32_t> cm_role;
  std::optional<std::string> gi;
  std::optional<std::int32_t> vdc_id;
  // This request took the VM lock of `vm_id` (the VM was not locked before): only then may its
  // time-out unlock the VM. A method that locks and relays sets it on the job it hands over.
  bool vm_locked = false;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;

  // A command's pending record (stores/pending_record.hpp).
  static constexpr std::string_view kPendingName = "job";
  static PendingStep store(const RequestStores& stores, JobRecord record);
  static PendingStep remove(const RequestStores& stores, std::string rpc_id);
};

// The reply counters as they stand right after one update.
struct JobCounts {
  std::int32_t processed = 0;
  std::int32_t required = 0;
  std::int32_t errors = 0;

  friend bool operator==(const JobCounts&, const JobCounts&) = default;
};

// A cheap handle; copies share the store context. Every operation fails with DatabaseError
// "SQLite connection not initialized" while SQLITE_CONN is empty, and with DatabaseError carrying
// the database's text when a statement fails. Nothing is logged here.
class JobStore {
 public:
  explicit JobStore(std::shared_ptr<const SqliteContext> ctx) : ctx_(std::move(ctx)) {}

  // Inserts the record or replaces every column of the row with its rpc_id; `ts` becomes now.
  boost::asio::awaitable<Result<void, error::DispatcherError>> upsert(JobRecord record) const;
  // The record, or none when no row has that rpc_id.
  boost::asio::awaitable<Result<std::optional<JobRecord>, error::DispatcherError>> get(std::string rpc_id) const;
  // Succeeds also when no row had that rpc_id.
  boost::asio::awaitable<Result<void, error::DispatcherError>> remove(std::string rpc_id) const;
  // Counts one reply (adding `error_increment` to `errors`) and gives the counters after this
  // call's own increment, in one statement: concurrent replies are all counted and each sees its
  // own step. "job_store record not found: <rpc_id>" when there is no row.
  boost::asio::awaitable<Result<JobCounts, error::DispatcherError>> update_counts(std::string rpc_id,
                                                                                  std::int32_t error_increment) const;

 private:
  std::shared_ptr<const SqliteContext> ctx_;
};

}  // namespace ndd::stores
