// The network request store: one `netreq_store` row per request to the network agents that waits
// for several nodes, keyed by rpc_id, with the host names of the nodes still awaited.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "stores/pending_record.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace SQLite {
class Database;
}

namespace ndd::stores {

struct NetRecord {
  std::string rpc_id;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  std::optional<nlohmann::json> response;
  std::int32_t jobs_processed = 0;
  std::int32_t jobs_required = 0;
  std::vector<std::string> node_list;  // host names still awaited, in the order stored

  friend bool operator==(const NetRecord&, const NetRecord&) = default;

  // A command's pending record (stores/pending_record.hpp).
  static constexpr std::string_view kPendingName = "net record";
  static PendingStep store(const RequestStores& stores, NetRecord record);
  static PendingStep remove(const RequestStores& stores, std::string rpc_id);
};

// Drops every element equal to `hostname` (byte for byte), keeping the others in order.
void remove_pending_node(std::vector<std::string>& node_list, std::string_view hostname);

// A cheap handle; copies share the store context. Every public operation fails with DatabaseError
// "SQLite connection not initialized" while SQLITE_CONN is empty, DatabaseError carrying the
// database's text when a statement fails, and SerializationError when a JSON value cannot be
// written. Nothing is logged here.
class NetStore {
 public:
  explicit NetStore(std::shared_ptr<const SqliteContext> ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<Result<void, error::DispatcherError>> upsert(NetRecord record) const;
  boost::asio::awaitable<Result<std::optional<NetRecord>, error::DispatcherError>> get(std::string rpc_id) const;
  // Takes `hostname` off the record's node_list: none when there is no row; otherwise the record
  // as it now stands and whether the node was pending (only then is the row rewritten, with a
  // fresh `ts`). Read and write-back are one BEGIN IMMEDIATE transaction, so replies of two nodes
  // handled at once cannot undo each other's removal.
  boost::asio::awaitable<Result<std::optional<std::pair<NetRecord, bool>>, error::DispatcherError>> mark_node_replied(
      std::string rpc_id, std::string hostname) const;
  boost::asio::awaitable<Result<void, error::DispatcherError>> remove(std::string rpc_id) const;

  // The same work on a connection the caller holds (inside its transaction), on a database
  // thread.
  Result<void, error::DispatcherError> upsert_with(SQLite::Database& db, const NetRecord& record) const;
  static Result<std::optional<NetRecord>, error::DispatcherError> get_with(SQLite::Database& db,
                                                                           const std::string& rpc_id);

 private:
  std::shared_ptr<const SqliteContext> ctx_;
};

}  // namespace ndd::stores
