// The node-side request store: one `nodereq_store` row per open request to the node-side agents,
// keyed by rpc_id, holding the answer assembled from the nodes' replies so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "stores/pending_record.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

struct NodeRecord {
  std::string rpc_id;
  std::string method;  // the client method
  nlohmann::json params = nlohmann::json::object();
  nlohmann::json response = nlohmann::json::object();   // the answer assembled so far
  std::int32_t nodes = 0;                               // replies still awaited (count-based methods)
  nlohmann::json node_list = nlohmann::json::object();  // {nodename: 0} still awaited (inventories)
  std::optional<std::int32_t> single_node;

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;

  // A command's pending record (stores/pending_record.hpp).
  static constexpr std::string_view kPendingName = "node record";
  static PendingStep store(const RequestStores& stores, NodeRecord record);
  static PendingStep remove(const RequestStores& stores, std::string rpc_id);
};

// A cheap handle; copies share the store context. Every operation fails with DatabaseError
// "SQLite connection not initialized" while SQLITE_CONN is empty, DatabaseError carrying the
// database's text when a statement fails, and SerializationError when a JSON value cannot be
// written (nothing is written then). Nothing is logged here.
class NodeStore {
 public:
  explicit NodeStore(std::shared_ptr<const SqliteContext> ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<Result<void, error::DispatcherError>> upsert(NodeRecord record) const;
  // The record, or none. params, response and node_list that are NULL or not JSON read as {}.
  boost::asio::awaitable<Result<std::optional<NodeRecord>, error::DispatcherError>> get(std::string rpc_id) const;
  // Overwrites `nodes` and `response` and refreshes `ts`; no row is no error.
  boost::asio::awaitable<Result<void, error::DispatcherError>> record_response(std::string rpc_id, std::int32_t nodes,
                                                                               nlohmann::json response) const;
  // Overwrites `node_list` and refreshes `ts`; no row is no error.
  boost::asio::awaitable<Result<void, error::DispatcherError>> update_node_list(std::string rpc_id,
                                                                                nlohmann::json node_list) const;
  boost::asio::awaitable<Result<void, error::DispatcherError>> remove(std::string rpc_id) const;
  // The records of `method` last written before `cutoff` (Unix seconds, strictly earlier); a
  // `nodes` that does not read is 0 here.
  boost::asio::awaitable<Result<std::vector<NodeRecord>, error::DispatcherError>> list_stale_by_method(
      std::string method, std::int64_t cutoff) const;

  // The reply path in one BEGIN IMMEDIATE transaction: reads the row, lets `apply` count the
  // reply into the record (nodes, response, node_list), writes those back with a fresh `ts` and
  // gives the record as written; none, without calling `apply`, when there is no row. Replies of
  // two nodes handled at once run one after the other, so neither undoes the other's change and
  // exactly one of them sees the request complete. `apply` runs on a database thread while the
  // write lock is held: it must only compute.
  boost::asio::awaitable<Result<std::optional<NodeRecord>, error::DispatcherError>> apply_reply(
      std::string rpc_id, std::function<void(NodeRecord&)> apply) const;

 private:
  std::shared_ptr<const SqliteContext> ctx_;
};

}  // namespace ndd::stores
