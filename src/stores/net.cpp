/*
 * Keeps NetRecords as rows of the SQLite table `netreq_store`, through two helpers, write and
 * read, that carry the column mapping for the public operations. The awaitable methods hand a
 * lambda to detail::with_db, or to detail::in_tx where the read and the write-back must not be
 * separated. The `_with` variants run the same helpers directly on the caller's connection. JSON
 * values and the node list are stored as text, converted before a write and parsed again on a
 * read.
 */
#include "stores/net.hpp"

#include <algorithm>

#include "stores/detail/sqlite_support.hpp"
#include "stores/request_stores.hpp"

namespace ndd::stores {

namespace {

using detail::BodyResult;

// The conflict clause needs `rpc_id` to be unique in the table. `excluded` is the row that was to
// be inserted, so nothing of an older row is merged in: a new NULL response replaces a stored one.
constexpr const char* kUpsert =
    "INSERT INTO netreq_store (rpc_id, method, params, response, jobs_processed, jobs_required, node_list, ts) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (rpc_id) DO UPDATE SET method = excluded.method, params = excluded.params, "
    "response = excluded.response, jobs_processed = excluded.jobs_processed, "
    "jobs_required = excluded.jobs_required, node_list = excluded.node_list, ts = excluded.ts";

constexpr const char* kGet =
    "SELECT rpc_id, method, params, response, jobs_processed, jobs_required, node_list FROM netreq_store WHERE "
    "rpc_id = ? LIMIT 1";

constexpr const char* kRemove = "DELETE FROM netreq_store WHERE rpc_id = ?";

// Converts all JSON before the statement is prepared, so a value that cannot be written leaves an
// existing row as it was. The bind numbers start at 1 and follow the column order in kUpsert;
// change both together.
Result<void, error::DispatcherError> write(SQLite::Database& db, const NetRecord& record, std::int64_t now) {
  auto params = detail::to_json_text(record.params);
  if (!params) return unexpected(params.error());
  std::optional<std::string> response;
  if (record.response) {
    auto t = detail::to_json_text(*record.response);
    if (!t) return unexpected(t.error());
    response = std::move(*t);
  }
  auto node_list = detail::string_list_json(record.node_list);
  if (!node_list) return unexpected(node_list.error());
  SQLite::Statement q(db, kUpsert);
  q.bind(1, record.rpc_id);
  q.bind(2, record.method);
  q.bind(3, *params);
  detail::bind_opt(q, 4, response);
  q.bind(5, record.jobs_processed);
  q.bind(6, record.jobs_required);
  q.bind(7, *node_list);
  q.bind(8, static_cast<std::int64_t>(now));
  q.exec();
  return {};
}

// No row is a success holding none, while a column that does not read is an error. Damaged JSON is
// milder: params that do not parse become {} and the record is still returned.
BodyResult<std::optional<NetRecord>> read(SQLite::Database& db, const std::string& rpc_id) {
  SQLite::Statement q(db, kGet);
  q.bind(1, rpc_id);
  if (!q.executeStep()) return std::optional<NetRecord>{};
  auto params = detail::text_col(q, "params");
  if (!params) return unexpected(params.error());
  auto response = detail::text_col_or_none(q, "response");
  auto node_list = detail::text_col(q, "node_list");
  if (!node_list) return unexpected(node_list.error());
  NetRecord r;
  r.params = detail::parse_json(*params).value_or(nlohmann::json::object());
  // Text that does not parse leaves the record without a response, just as a NULL column does, so
  // callers cannot tell the two apart.
  if (response) r.response = detail::parse_json(*response);
  r.node_list = detail::parse_string_list(*node_list);
  auto rpc = detail::text_col(q, "rpc_id");
  if (!rpc) return unexpected(rpc.error());
  auto method = detail::text_col(q, "method");
  if (!method) return unexpected(method.error());
  auto processed = detail::i32_col(q, "jobs_processed");
  if (!processed) return unexpected(processed.error());
  auto required = detail::i32_col(q, "jobs_required");
  if (!required) return unexpected(required.error());
  r.rpc_id = std::move(*rpc);
  r.method = std::move(*method);
  r.jobs_processed = *processed;
  r.jobs_required = *required;
  return std::optional<NetRecord>(std::move(r));
}

}  // namespace

void remove_pending_node(std::vector<std::string>& node_list, std::string_view hostname) {
  std::erase_if(node_list, [&](const std::string& n) { return n == hostname; });
}

// Neither opens nor commits a transaction; that stays with the caller. SQLiteCpp reports a failed
// statement by throwing, and the catch turns that into the DatabaseError callers expect.
Result<void, error::DispatcherError> NetStore::upsert_with(SQLite::Database& db, const NetRecord& record) const {
  try {
    return write(db, record, ctx_->clock().unix_seconds());
  } catch (const std::exception& e) {
    return unexpected(error::DispatcherError::DatabaseError(db::sqlite::from_sqlite(e).text()));
  }
}

Result<std::optional<NetRecord>, error::DispatcherError> NetStore::get_with(SQLite::Database& db,
                                                                            const std::string& rpc_id) {
  try {
    auto r = read(db, rpc_id);
    // The error of a BodyResult wraps the DispatcherError; this path bypasses with_db, so it is
    // taken out here.
    if (!r) return unexpected(std::move(r.error().error));
    return std::move(*r);
  } catch (const std::exception& e) {
    return unexpected(error::DispatcherError::DatabaseError(db::sqlite::from_sqlite(e).text()));
  }
}

boost::asio::awaitable<Result<void, error::DispatcherError>> NetStore::upsert(NetRecord record) const {
  // Read when the method is called, not when the lambda gets a connection, so `ts` does not
  // include a wait for the database. The lambda owns the record because this function returns
  // before the work is done.
  const auto now = ctx_->clock().unix_seconds();
  return detail::with_db(ctx_, [record = std::move(record), now](SQLite::Database& db) -> BodyResult<void> {
    auto r = write(db, record, now);
    if (!r) return unexpected(std::move(r.error()));
    return {};
  });
}

boost::asio::awaitable<Result<std::optional<NetRecord>, error::DispatcherError>> NetStore::get(
    std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) { return read(db, rpc_id); });
}

boost::asio::awaitable<Result<std::optional<std::pair<NetRecord, bool>>, error::DispatcherError>>
NetStore::mark_node_replied(std::string rpc_id, std::string hostname) const {
  using Out = std::optional<std::pair<NetRecord, bool>>;
  const auto now = ctx_->clock().unix_seconds();
  return detail::in_tx(
      ctx_, [rpc_id = std::move(rpc_id), hostname = std::move(hostname), now](SQLite::Database& db) -> BodyResult<Out> {
        auto current = read(db, rpc_id);
        if (!current) return unexpected(std::move(current.error()));
        if (!*current) return Out{};
        NetRecord record = std::move(**current);
        // The size tells whether the host was pending. With node_list ["a", "b"], a reply from "a"
        // leaves ["b"] and gives true; a repeated reply from "a" finds the size still 1, gives
        // false and writes nothing, so `ts` stays too. The last awaited node gives true with an
        // empty list.
        const auto before = record.node_list.size();
        remove_pending_node(record.node_list, hostname);
        if (record.node_list.size() == before) return Out(std::in_place, std::move(record), false);
        auto written = write(db, record, now);
        if (!written) return unexpected(std::move(written.error()));
        return Out(std::in_place, std::move(record), true);
      });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> NetStore::remove(std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<void> {
    // A DELETE that matches no row succeeds, so removing an unknown or already removed rpc_id is
    // no error.
    SQLite::Statement q(db, kRemove);
    q.bind(1, rpc_id);
    q.exec();
    return {};
  });
}

PendingStep NetRecord::store(const RequestStores& stores, NetRecord record) {
  return stores.net().upsert(std::move(record));
}

PendingStep NetRecord::remove(const RequestStores& stores, std::string rpc_id) {
  return stores.net().remove(std::move(rpc_id));
}

}  // namespace ndd::stores
