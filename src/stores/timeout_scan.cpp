/*
 * Finds and clears the rows of open commands across the tracking tables. The SQL is put together
 * from kRequestStoreKinds and table_name() on first use and then shared, so one list decides which
 * tables the purge, the heartbeat and the stale search cover. TimeoutScan binds the values and
 * runs the statements through the shared context: the purge in a transaction, the two reads
 * without one.
 */
#include "stores/timeout_scan.hpp"

#include <fmt/format.h>

#include "stores/detail/sqlite_support.hpp"

namespace ndd::stores {

namespace {

using detail::BodyResult;

constexpr std::string_view kPurgeTemplate = "DELETE FROM {} WHERE rpc_id = ?1";
// ?1 stands twice in the text but is one parameter, so purge_tracking can bind this statement
// exactly like the others.
constexpr std::string_view kPurgeViDependents = "DELETE FROM vireq_store WHERE upper_id = ?1 OR parent = ?1";
constexpr std::string_view kPurgeJobDependents = "DELETE FROM job_store WHERE parent = ?1";

// The last placeholder takes the table's position, so the third part reads "SELECT ts FROM
// netreq_store WHERE rpc_id = ?3".
constexpr std::string_view kHeartbeatPart = "SELECT {} FROM {} WHERE rpc_id = ?{}";
constexpr std::string_view kHeartbeatWrap = "SELECT MAX({}) AS max_ts FROM ({})";
constexpr std::string_view kStalePart = "SELECT rpc_id, {} FROM {}";
// Grouping comes before the comparison: a request with ts 100 in job_store and 250 in
// nodereq_store counts as 250, so a cut-off of 200 does not list it.
constexpr std::string_view kStaleWrap = "SELECT rpc_id FROM ({}) GROUP BY rpc_id HAVING MAX({}) < ?1";
constexpr std::string_view kTs = "ts";

std::vector<std::string> build_purge_statements() {
  std::vector<std::string> out;
  for (auto kind : kRequestStoreKinds) out.push_back(fmt::format(fmt::runtime(kPurgeTemplate), table_name(kind)));
  out.emplace_back(kPurgeViDependents);
  out.emplace_back(kPurgeJobDependents);
  return out;
}

std::string build_latest_ts_statement() {
  std::string inner;
  int position = 1;
  for (auto kind : kRequestStoreKinds) {
    if (!inner.empty()) inner += " UNION ALL ";
    inner += fmt::format(fmt::runtime(kHeartbeatPart), kTs, table_name(kind), position++);
  }
  return fmt::format(fmt::runtime(kHeartbeatWrap), kTs, inner);
}

std::string build_stale_ids_statement() {
  std::string inner;
  for (auto kind : kRequestStoreKinds) {
    // UNION ALL keeps repeated ids, which does no harm because the outer GROUP BY folds them into
    // one.
    if (!inner.empty()) inner += " UNION ALL ";
    inner += fmt::format(fmt::runtime(kStalePart), kTs, table_name(kind));
  }
  return fmt::format(fmt::runtime(kStaleWrap), inner, kTs);
}

}  // namespace

const std::string& request_store_latest_ts_sql() {
  // Built on the first call, once even with several threads; the returned reference stays valid
  // for the rest of the program.
  static const std::string sql = build_latest_ts_statement();
  return sql;
}

const std::string& request_store_stale_ids_sql() {
  static const std::string sql = build_stale_ids_statement();
  return sql;
}

const std::vector<std::string>& vireq_purge_statements() {
  static const std::vector<std::string> statements = build_purge_statements();
  return statements;
}

// A new kind needs a case here as well as an entry in kRequestStoreKinds, because the statement
// builders take the table's name from this switch.
std::string_view table_name(RequestStoreKind kind) noexcept {
  switch (kind) {
    case RequestStoreKind::Job:
      return "job_store";
    case RequestStoreKind::Vi:
      return "vireq_store";
    case RequestStoreKind::Net:
      return "netreq_store";
    case RequestStoreKind::Node:
      return "nodereq_store";
    case RequestStoreKind::Tgt:
      return "tgtreq_store";
  }
  return "";
}

boost::asio::awaitable<Result<void, error::DispatcherError>> TimeoutScan::purge_tracking(std::string rpc_id) const {
  return detail::in_tx(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<void> {
    // A statement that matches no row still succeeds, so purging an unknown or already purged
    // rpc_id is no error.
    for (const auto& sql : vireq_purge_statements()) {
      SQLite::Statement q(db, sql);
      q.bind(1, rpc_id);
      q.exec();
    }
    return {};
  });
}

boost::asio::awaitable<Result<std::optional<std::int64_t>, error::DispatcherError>> TimeoutScan::heartbeat_ts(
    std::string rpc_id) const {
  using Out = std::optional<std::int64_t>;
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<Out> {
    SQLite::Statement q(db, request_store_latest_ts_sql());
    for (int i = 1; i <= static_cast<int>(kRequestStoreKinds.size()); ++i) q.bind(i, rpc_id);
    // MAX without GROUP BY gives one row even when nothing matched, so a request without rows
    // shows up as a NULL max_ts, not as a missing row.
    if (!q.executeStep() || q.getColumn("max_ts").isNull()) return Out{};
    auto ts = detail::i64_col(q, "max_ts");
    if (!ts) return unexpected(ts.error());
    return Out(*ts);
  });
}

boost::asio::awaitable<Result<std::vector<std::string>, error::DispatcherError>> TimeoutScan::list_stale_rpc_ids(
    std::int64_t cutoff) const {
  using List = std::vector<std::string>;
  return detail::with_db(ctx_, [cutoff](SQLite::Database& db) -> BodyResult<List> {
    SQLite::Statement q(db, request_store_stale_ids_sql());
    q.bind(1, static_cast<std::int64_t>(cutoff));
    List out;
    while (q.executeStep()) {
      auto id = detail::text_col(q, "rpc_id");
      if (!id) return unexpected(id.error());
      out.push_back(std::move(*id));
    }
    return out;
  });
}

}  // namespace ndd::stores
