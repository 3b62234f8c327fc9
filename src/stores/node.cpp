/*
 * Keeps NodeRecords as rows of the SQLite table `nodereq_store`: upsert stores a request whole,
 * the narrower updates change it as replies come in, and remove deletes it. The operations pass a
 * lambda to detail::with_db, except apply_reply, which needs its read and write-back in one
 * transaction and uses detail::in_tx. Rows become records in from_row, which is strict about
 * `nodes` for a single request and lenient for the stale list. Each write also refreshes `ts`, the
 * column the stale list compares with its cutoff, so a request whose replies are being recorded
 * does not count as stale.
 */
#include "stores/node.hpp"

#include "stores/detail/sqlite_support.hpp"
#include "stores/request_stores.hpp"

namespace ndd::stores {

namespace {

using detail::BodyResult;

// Storing an rpc_id that already has a row overwrites the answer, the count and the node_list
// collected so far; the UPDATE statements below touch only the columns they name.
constexpr const char* kUpsert =
    "INSERT INTO nodereq_store (rpc_id, method, params, response, nodes, node_list, single_node, ts) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (rpc_id) DO UPDATE SET method = excluded.method, params = excluded.params, "
    "response = excluded.response, nodes = excluded.nodes, node_list = excluded.node_list, "
    "single_node = excluded.single_node, ts = excluded.ts";

constexpr const char* kGet =
    "SELECT rpc_id, method, params, response, nodes, node_list, single_node FROM nodereq_store WHERE rpc_id = ? "
    "LIMIT 1";

// Leaves `node_list` alone, as kUpdateNodeList leaves `nodes` and `response` alone, so a count and
// a list of awaited nodes can be kept independently.
constexpr const char* kRecordResponse = "UPDATE nodereq_store SET nodes = ?, response = ?, ts = ? WHERE rpc_id = ?";

constexpr const char* kUpdateNodeList = "UPDATE nodereq_store SET node_list = ?, ts = ? WHERE rpc_id = ?";

constexpr const char* kRemove = "DELETE FROM nodereq_store WHERE rpc_id = ?";

constexpr const char* kListStale =
    "SELECT rpc_id, method, params, response, nodes, node_list, single_node FROM nodereq_store WHERE method = ? "
    "AND ts < ?";

// method, params and single_node are not written: a change `apply` makes to them shows in the
// returned record but does not reach the row.
constexpr const char* kWriteReply =
    "UPDATE nodereq_store SET nodes = ?, response = ?, node_list = ?, ts = ? WHERE rpc_id = ?";

// NULL, a value that is not text, and text that is not JSON all read as {}.
nlohmann::json json_or_empty(const SQLite::Statement& q, const char* column) {
  auto text = detail::text_col_or_none(q, column);
  if (!text) return nlohmann::json::object();
  auto v = detail::parse_json(*text);
  return v ? std::move(*v) : nlohmann::json::object();
}

// rpc_id and method must read, or the row is an error. `lenient_nodes` decides about `nodes`: true
// turns an unreadable count into 0, false makes it an error too. An unreadable single_node becomes
// none in both cases.
BodyResult<NodeRecord> from_row(const SQLite::Statement& q, bool lenient_nodes) {
  NodeRecord r;
  auto rpc_id = detail::text_col(q, "rpc_id");
  if (!rpc_id) return unexpected(rpc_id.error());
  auto method = detail::text_col(q, "method");
  if (!method) return unexpected(method.error());
  r.params = json_or_empty(q, "params");
  r.response = json_or_empty(q, "response");
  if (lenient_nodes) {
    r.nodes = detail::i32_col_or_none(q, "nodes").value_or(0);
  } else {
    auto nodes = detail::i32_col(q, "nodes");
    if (!nodes) return unexpected(nodes.error());
    r.nodes = *nodes;
  }
  r.node_list = json_or_empty(q, "node_list");
  r.single_node = detail::i32_col_or_none(q, "single_node");
  r.rpc_id = std::move(*rpc_id);
  r.method = std::move(*method);
  return r;
}

BodyResult<std::optional<NodeRecord>> read_one(SQLite::Database& db, const std::string& rpc_id) {
  SQLite::Statement q(db, kGet);
  q.bind(1, rpc_id);
  if (!q.executeStep()) return std::optional<NodeRecord>{};
  // Strict, because a count of 0 put in for an unreadable one would look like a request with no
  // replies left to await.
  auto r = from_row(q, false);
  if (!r) return unexpected(std::move(r.error()));
  return std::optional<NodeRecord>(std::move(*r));
}

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> NodeStore::upsert(NodeRecord record) const {
  // The time of the call, taken before the work is handed to the database, so a wait there does
  // not make `ts` later.
  const auto now = ctx_->clock().unix_seconds();
  return detail::with_db(ctx_, [record = std::move(record), now](SQLite::Database& db) -> BodyResult<void> {
    // All three conversions come before the statement, so a failing one leaves an existing row
    // unchanged.
    auto params = detail::to_json_text(record.params);
    if (!params) return unexpected(params.error());
    auto response = detail::to_json_text(record.response);
    if (!response) return unexpected(response.error());
    auto node_list = detail::to_json_text(record.node_list);
    if (!node_list) return unexpected(node_list.error());
    SQLite::Statement q(db, kUpsert);
    q.bind(1, record.rpc_id);
    q.bind(2, record.method);
    q.bind(3, *params);
    q.bind(4, *response);
    q.bind(5, record.nodes);
    q.bind(6, *node_list);
    detail::bind_opt(q, 7, record.single_node);
    q.bind(8, static_cast<std::int64_t>(now));
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<std::optional<NodeRecord>, error::DispatcherError>> NodeStore::get(
    std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) { return read_one(db, rpc_id); });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> NodeStore::record_response(std::string rpc_id,
                                                                                        std::int32_t nodes,
                                                                                        nlohmann::json response) const {
  // Writes the caller's values without looking at the stored ones. Two callers that each computed
  // theirs from an earlier get would overwrite one another; apply_reply avoids that by computing
  // inside the transaction.
  const auto now = ctx_->clock().unix_seconds();
  return detail::with_db(ctx_,
                         [rpc_id = std::move(rpc_id), nodes, response = std::move(response),
                          now](SQLite::Database& db) -> BodyResult<void> {
                           auto text = detail::to_json_text(response);
                           if (!text) return unexpected(text.error());
                           SQLite::Statement q(db, kRecordResponse);
                           q.bind(1, nodes);
                           q.bind(2, *text);
                           q.bind(3, static_cast<std::int64_t>(now));
                           q.bind(4, rpc_id);
                           q.exec();
                           return {};
                         });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> NodeStore::update_node_list(
    std::string rpc_id, nlohmann::json node_list) const {
  // The new list replaces the stored one whole; nothing is merged, so the caller passes all nodes
  // still awaited.
  const auto now = ctx_->clock().unix_seconds();
  return detail::with_db(
      ctx_,
      [rpc_id = std::move(rpc_id), node_list = std::move(node_list), now](SQLite::Database& db) -> BodyResult<void> {
        auto text = detail::to_json_text(node_list);
        if (!text) return unexpected(text.error());
        SQLite::Statement q(db, kUpdateNodeList);
        q.bind(1, *text);
        q.bind(2, static_cast<std::int64_t>(now));
        q.bind(3, rpc_id);
        q.exec();
        return {};
      });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> NodeStore::remove(std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<void> {
    SQLite::Statement q(db, kRemove);
    q.bind(1, rpc_id);
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<std::vector<NodeRecord>, error::DispatcherError>> NodeStore::list_stale_by_method(
    std::string method, std::int64_t cutoff) const {
  using List = std::vector<NodeRecord>;
  return detail::with_db(ctx_, [method = std::move(method), cutoff](SQLite::Database& db) -> BodyResult<List> {
    // With a cutoff of 1000, a row with `ts` 999 is listed and one with 1000 is not. The query has
    // no ORDER BY, so callers cannot rely on the order of the records.
    SQLite::Statement q(db, kListStale);
    q.bind(1, method);
    q.bind(2, static_cast<std::int64_t>(cutoff));
    List out;
    while (q.executeStep()) {
      auto r = from_row(q, true);
      // One row whose rpc_id or method does not read fails the whole call, and the records
      // gathered before it are dropped.
      if (!r) return unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  });
}

boost::asio::awaitable<Result<std::optional<NodeRecord>, error::DispatcherError>> NodeStore::apply_reply(
    std::string rpc_id, std::function<void(NodeRecord&)> apply) const {
  const auto now = ctx_->clock().unix_seconds();
  return detail::in_tx(ctx_,
                       [rpc_id = std::move(rpc_id), apply = std::move(apply),
                        now](SQLite::Database& db) -> BodyResult<std::optional<NodeRecord>> {
                         auto current = read_one(db, rpc_id);
                         // Covers both a failed read and a missing row: `current` already has the
                         // return type, so it passes on either the error or none.
                         if (!current || !*current) return current;
                         // A reference into `current`, not a copy: what `apply` changes is both
                         // what the UPDATE writes and what the final return hands back.
                         NodeRecord& record = **current;
                         // With `nodes` at 2, the first reply may count it down to 1; the second
                         // transaction then reads 1, not 2, and reaches 0.
                         apply(record);
                         auto response = detail::to_json_text(record.response);
                         if (!response) return unexpected(response.error());
                         auto node_list = detail::to_json_text(record.node_list);
                         if (!node_list) return unexpected(node_list.error());
                         SQLite::Statement q(db, kWriteReply);
                         q.bind(1, record.nodes);
                         q.bind(2, *response);
                         q.bind(3, *node_list);
                         q.bind(4, static_cast<std::int64_t>(now));
                         // Binds the rpc_id that was asked for, not record.rpc_id, so the row that
                         // was read is the one updated whatever `apply` did to the record.
                         q.bind(5, rpc_id);
                         q.exec();
                         return current;
                       });
}

// NodeRecord offers the same static members as NetRecord (kPendingName, store, remove), so code
// written against that shape can take either record.
PendingStep NodeRecord::store(const RequestStores& stores, NodeRecord record) {
  return stores.nodes().upsert(std::move(record));
}

PendingStep NodeRecord::remove(const RequestStores& stores, std::string rpc_id) {
  return stores.nodes().remove(std::move(rpc_id));
}

}  // namespace ndd::stores
