/*
 * Keeps one vireq_store row per command, keyed by rpc_id, and counts the replies that come in for
 * it. upsert writes a whole record and get rebuilds it through from_row. Replies are then counted
 * by increment_jobs_processed, count_reply or accumulate, which add to jobs_processed inside the
 * database instead of writing back a number held in memory. accumulate also merges the reported
 * data and deletes the row once the count reaches jobs_required. The remaining reads look across
 * rows: VMs with recent commands, and the port reservations that SndRcvPorts::restore takes at
 * start-up.
 */
#include "stores/vi.hpp"

#include <iterator>
#include <limits>

#include "stores/detail/sqlite_support.hpp"
#include "stores/request_stores.hpp"

namespace ndd::stores {

namespace {

using detail::BodyResult;

// The placeholders are positional, so the column order here must match the bind numbers 1 to 20 in
// upsert. On a conflict every column but rpc_id is overwritten, also with NULL: storing a copy
// read earlier puts back its old jobs_processed and reply. A new column has to be added to the
// column list, the values and the update list, and to kGet and from_row if it is to be read back.
constexpr const char* kUpsert =
    "INSERT INTO vireq_store (rpc_id, method, hw_version, api_version, vm_id, params, reply, jobs_processed, "
    "jobs_required, jobs_done, jobs2run, upper_id, parent, svc_parent, svc_data, pool_guid, pool_name, ts, "
    "snd_rcv_node_id, snd_rcv_port) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (rpc_id) DO UPDATE SET method = excluded.method, hw_version = excluded.hw_version, "
    "api_version = excluded.api_version, vm_id = excluded.vm_id, params = excluded.params, reply = excluded.reply, "
    "jobs_processed = excluded.jobs_processed, jobs_required = excluded.jobs_required, "
    "jobs_done = excluded.jobs_done, jobs2run = excluded.jobs2run, upper_id = excluded.upper_id, "
    "parent = excluded.parent, svc_parent = excluded.svc_parent, svc_data = excluded.svc_data, "
    "pool_guid = excluded.pool_guid, pool_name = excluded.pool_name, ts = excluded.ts, "
    "snd_rcv_node_id = excluded.snd_rcv_node_id, snd_rcv_port = excluded.snd_rcv_port";

// from_row looks columns up by name, so their order is free here, but each name it asks for must
// be selected. ts is left out because ViRecord does not get it back; upsert stamps a new one.
constexpr const char* kGet =
    "SELECT rpc_id, method, hw_version, api_version, vm_id, params, reply, jobs_processed, jobs_required, "
    "jobs_done, jobs2run, upper_id, parent, svc_parent, svc_data, pool_guid, pool_name, snd_rcv_node_id, "
    "snd_rcv_port FROM vireq_store WHERE rpc_id = ? LIMIT 1";

constexpr const char* kRemove = "DELETE FROM vireq_store WHERE rpc_id = ?";

// Increment and read-back in one statement: two overlapping replies never both read the count
// after both increments.
constexpr const char* kIncrement =
    "UPDATE vireq_store SET jobs_processed = jobs_processed + 1, ts = strftime('%s','now') WHERE rpc_id = ?1 "
    "RETURNING jobs_processed";

// The first failure stays: a later one never replaces it.
constexpr const char* kCountReply =
    "UPDATE vireq_store SET jobs_processed = jobs_processed + 1, reply = COALESCE(reply, ?2), "
    "ts = strftime('%s','now') WHERE rpc_id = ?1 RETURNING jobs_processed, jobs_required, reply";

constexpr const char* kAccumulateRead =
    "SELECT method, params, reply, jobs_required FROM vireq_store WHERE rpc_id = ?1";
// The reply is replaced as a whole, while the count is raised from the stored value. This has to
// share a transaction with kAccumulateRead, or a report merged between the two would be
// overwritten.
constexpr const char* kAccumulateWrite =
    "UPDATE vireq_store SET reply = ?1, jobs_processed = jobs_processed + 1, ts = ?2 WHERE rpc_id = ?3 "
    "RETURNING jobs_processed";

// The fixed order makes the same rows come out in the same sequence at each start.
constexpr const char* kReservations =
    "SELECT rpc_id, snd_rcv_node_id, snd_rcv_port FROM vireq_store WHERE snd_rcv_port IS NOT NULL ORDER BY rpc_id";

// Needs a statement that stands on a row of kGet. A failed read of a required or optional column
// gives up the whole record; the two port columns are the exception.
BodyResult<ViRecord> from_row(const SQLite::Statement& q) {
  ViRecord r;
  auto rpc_id = detail::text_col(q, "rpc_id");
  if (!rpc_id) return unexpected(rpc_id.error());
  auto method = detail::text_col(q, "method");
  if (!method) return unexpected(method.error());
  auto hw_version = detail::i32_col(q, "hw_version");
  if (!hw_version) return unexpected(hw_version.error());
  auto api_version = detail::i32_col(q, "api_version");
  if (!api_version) return unexpected(api_version.error());
  auto vm_id = detail::opt_i32_col(q, "vm_id");
  if (!vm_id) return unexpected(vm_id.error());
  auto params = detail::opt_text_col(q, "params");
  if (!params) return unexpected(params.error());
  auto reply = detail::opt_text_col(q, "reply");
  if (!reply) return unexpected(reply.error());
  auto jobs_processed = detail::i32_col(q, "jobs_processed");
  if (!jobs_processed) return unexpected(jobs_processed.error());
  auto jobs_required = detail::i32_col(q, "jobs_required");
  if (!jobs_required) return unexpected(jobs_required.error());
  auto jobs_done = detail::i32_col(q, "jobs_done");
  if (!jobs_done) return unexpected(jobs_done.error());
  auto jobs2run = detail::i32_col(q, "jobs2run");
  if (!jobs2run) return unexpected(jobs2run.error());
  // The two arrays are matched by index: names[i] is read into the field texts[i] points to, so
  // both must be extended together and in the same order.
  std::optional<std::string>* texts[] = {&r.upper_id, &r.parent,    &r.svc_parent,
                                         &r.svc_data, &r.pool_guid, &r.pool_name};
  const char* names[] = {"upper_id", "parent", "svc_parent", "svc_data", "pool_guid", "pool_name"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto v = detail::opt_text_col(q, names[i]);
    if (!v) return unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  // The port columns are ours: a value that does not fit reads as no port.
  auto node = detail::i32_col_or_none(q, "snd_rcv_node_id");
  auto port = detail::i32_col_or_none(q, "snd_rcv_port");
  // The range is checked before the cast because a 16-bit cast wraps: 65737 would turn into port
  // 201. The node and the port count only as a pair, so if either is absent the record has no
  // port.
  if (node && port && *port >= 0 && *port <= std::numeric_limits<std::uint16_t>::max()) {
    r.snd_rcv_port = SndRcvPort{*node, static_cast<std::uint16_t>(*port)};
  }
  r.rpc_id = std::move(*rpc_id);
  r.method = std::move(*method);
  r.hw_version = *hw_version;
  r.api_version = *api_version;
  r.vm_id = *vm_id;
  // A NULL column leaves the field unset; the parser only sees text that is really there.
  if (*params) r.params = detail::parse_json(**params);
  if (*reply) r.reply = detail::parse_json(**reply);
  r.jobs_processed = *jobs_processed;
  r.jobs_required = *jobs_required;
  r.jobs_done = *jobs_done;
  r.jobs2run = *jobs2run;
  return r;
}

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> ViStore::upsert(ViRecord record) const {
  // This function is not a coroutine itself, so ts is the time of the call, not the time the
  // returned operation is awaited or reaches the database.
  const auto now = ctx_->clock().unix_seconds();
  return detail::with_db(ctx_, [record = std::move(record), now](SQLite::Database& db) -> BodyResult<void> {
    // Both JSON values are turned into text before the statement is prepared, so a value that
    // cannot be written fails the call with the stored row unchanged.
    std::optional<std::string> params;
    std::optional<std::string> reply;
    if (record.params) {
      auto t = detail::to_json_text(*record.params);
      if (!t) return unexpected(t.error());
      params = std::move(*t);
    }
    if (record.reply) {
      auto t = detail::to_json_text(*record.reply);
      if (!t) return unexpected(t.error());
      reply = std::move(*t);
    }
    SQLite::Statement q(db, kUpsert);
    q.bind(1, record.rpc_id);
    q.bind(2, record.method);
    q.bind(3, record.hw_version);
    q.bind(4, record.api_version);
    detail::bind_opt(q, 5, record.vm_id);
    detail::bind_opt(q, 6, params);
    detail::bind_opt(q, 7, reply);
    q.bind(8, record.jobs_processed);
    q.bind(9, record.jobs_required);
    q.bind(10, record.jobs_done);
    q.bind(11, record.jobs2run);
    detail::bind_opt(q, 12, record.upper_id);
    detail::bind_opt(q, 13, record.parent);
    detail::bind_opt(q, 14, record.svc_parent);
    detail::bind_opt(q, 15, record.svc_data);
    detail::bind_opt(q, 16, record.pool_guid);
    detail::bind_opt(q, 17, record.pool_name);
    q.bind(18, static_cast<std::int64_t>(now));
    // Both columns are set or both are NULL. Binding without a value writes NULL, which clears a
    // port stored earlier under this rpc_id and takes the row out of kReservations.
    if (record.snd_rcv_port) {
      q.bind(19, record.snd_rcv_port->node_id);
      q.bind(20, static_cast<std::int32_t>(record.snd_rcv_port->port));
    } else {
      q.bind(19);
      q.bind(20);
    }
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<std::optional<ViRecord>, error::DispatcherError>> ViStore::get(std::string rpc_id) const {
  return detail::with_db(ctx_,
                         [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<std::optional<ViRecord>> {
                           SQLite::Statement q(db, kGet);
                           q.bind(1, rpc_id);
                           // A missing row is a normal answer, an empty optional; an error means
                           // that the database or a column read failed.
                           if (!q.executeStep()) return std::optional<ViRecord>{};
                           auto r = from_row(q);
                           if (!r) return unexpected(std::move(r.error()));
                           return std::optional<ViRecord>(std::move(*r));
                         });
}

// Deleting an rpc_id that has no row succeeds, so removal can be repeated.
boost::asio::awaitable<Result<void, error::DispatcherError>> ViStore::remove(std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<void> {
    SQLite::Statement q(db, kRemove);
    q.bind(1, rpc_id);
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> ViStore::increment_jobs_processed(
    std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<std::int32_t> {
    SQLite::Statement q(db, kIncrement);
    q.bind(1, rpc_id);
    // RETURNING gives one row for each updated row, so no row here means that the rpc_id is
    // unknown and nothing was counted.
    if (!q.executeStep()) {
      return unexpected(error::DispatcherError::DatabaseError("vireq_store record not found: " + rpc_id));
    }
    auto count = detail::i32_at(q, 0);
    if (!count) return unexpected(count.error());
    q.executeStep();  // runs the statement to its end, so its change commits here
    return *count;
  });
}

// Counts one reply and gives back the count, the target and the failure kept so far, all as they
// stand after the update. With three jobs required, a success gives 1 and no failure, a failure A
// gives 2 and A, and a later failure B gives 3 and still A. The caller compares processed with
// required; the row is not removed here.
boost::asio::awaitable<Result<ViReplyCount, error::DispatcherError>> ViStore::count_reply(
    std::string rpc_id, std::optional<nlohmann::json> failed_reply) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id),
                                failed_reply = std::move(failed_reply)](SQLite::Database& db) -> BodyResult<ViReplyCount> {
    std::optional<std::string> failure;
    if (failed_reply) {
      auto text = detail::to_json_text(*failed_reply);
      if (!text) return unexpected(text.error());
      failure = std::move(*text);
    }
    SQLite::Statement q(db, kCountReply);
    q.bind(1, rpc_id);
    // Without a failure NULL is bound, and COALESCE then leaves the stored reply as it was.
    detail::bind_opt(q, 2, failure);
    if (!q.executeStep()) {
      return unexpected(error::DispatcherError::DatabaseError("vireq_store record not found: " + rpc_id));
    }
    auto processed = detail::i32_col(q, "jobs_processed");
    if (!processed) return unexpected(processed.error());
    auto required = detail::i32_col(q, "jobs_required");
    if (!required) return unexpected(required.error());
    auto kept = detail::opt_text_col(q, "reply");
    if (!kept) return unexpected(kept.error());
    ViReplyCount count{.processed = *processed, .required = *required};
    if (*kept) count.failed_reply = detail::parse_json(**kept);
    q.executeStep();  // runs the statement to its end, so its change commits here
    return count;
  });
}

// Gives those of the asked VMs that have a row with one of the methods and a ts strictly newer
// than the cut-off; a ts equal to it does not count. Rows without a vm_id match no id in the list.
boost::asio::awaitable<Result<std::unordered_set<std::int32_t>, error::DispatcherError>> ViStore::vm_ids_in_flight(
    std::vector<std::int32_t> vm_ids, std::vector<std::string> methods, std::int64_t cutoff) const {
  using Set = std::unordered_set<std::int32_t>;
  return detail::with_db(
      ctx_,
      [vm_ids = std::move(vm_ids), methods = std::move(methods), cutoff](SQLite::Database& db) -> BodyResult<Set> {
        Set out;
        // With either list empty no row can match, so the query is skipped.
        if (vm_ids.empty() || methods.empty()) return out;
        // Only the placeholders are built here; every value is bound.
        std::string sql = "SELECT vm_id FROM vireq_store WHERE vm_id IN (";
        // Each id and method takes one bound parameter, and SQLite limits how many a statement may
        // have, so very long lists make the statement fail.
        for (std::size_t i = 0; i < vm_ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ") AND method IN (";
        for (std::size_t i = 0; i < methods.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ") AND ts > ?";
        SQLite::Statement q(db, sql);
        // Binding follows the order of the placeholders: with three ids and two methods the ids
        // take 1 to 3, the methods 4 and 5, and the cut-off 6.
        int index = 1;
        for (auto id : vm_ids) q.bind(index++, id);
        for (const auto& m : methods) q.bind(index++, m);
        q.bind(index, static_cast<std::int64_t>(cutoff));
        while (q.executeStep()) {
          auto id = detail::i32_col(q, "vm_id");
          if (!id) return unexpected(id.error());
          // A VM with several matching rows enters the set once.
          out.insert(*id);
        }
        return out;
      });
}

// Lists the stored ports for SndRcvPorts::restore. An unreadable rpc_id fails the whole list,
// while an unreadable or out-of-range port only drops its own row.
boost::asio::awaitable<Result<std::vector<SndRcvReservation>, error::DispatcherError>> ViStore::snd_rcv_reservations()
    const {
  using List = std::vector<SndRcvReservation>;
  return detail::with_db(ctx_, [](SQLite::Database& db) -> BodyResult<List> {
    List out;
    SQLite::Statement q(db, kReservations);
    while (q.executeStep()) {
      auto rpc_id = detail::text_col(q, "rpc_id");
      if (!rpc_id) return unexpected(rpc_id.error());
      auto node = detail::i32_col_or_none(q, "snd_rcv_node_id");
      auto port = detail::i32_col_or_none(q, "snd_rcv_port");
      // A row whose port does not read is skipped: there is nothing to give back.
      if (!node || !port || *port < 0 || *port > std::numeric_limits<std::uint16_t>::max()) continue;
      out.push_back({std::move(*rpc_id), {*node, static_cast<std::uint16_t>(*port)}});
    }
    return out;
  });
}

// Merges one report into the stored reply and counts it, in one transaction. With three reports
// required, the first two return Counted with counts 1 and 2; the third reaches 3, deletes the row
// and returns Complete with the merged data. With a requirement of 1 or less the first report
// completes the command.
boost::asio::awaitable<Result<ViAccumulation, error::DispatcherError>> ViStore::accumulate(std::string rpc_id,
                                                                                           ViReportMerge merge) const {
  const auto now = ctx_->clock().unix_seconds();
  return detail::in_tx(
      ctx_, [rpc_id = std::move(rpc_id), merge = std::move(merge), now](SQLite::Database& db) -> BodyResult<ViAccumulation> {
        ViAccumulation out;
        // merge is handed an object in every case: it stays empty for the first report, and also
        // when the stored reply does not parse or has no "data" object.
        nlohmann::json previous = nlohmann::json::object();
        {
          SQLite::Statement q(db, kAccumulateRead);
          q.bind(1, rpc_id);
          // Without a row the result goes back as constructed, with merge not called and nothing
          // written. A report that arrives after completion ends here, as the row is gone by then.
          if (!q.executeStep()) return out;
          auto method = detail::text_col(q, "method");
          if (!method) return unexpected(method.error());
          auto params = detail::opt_text_col(q, "params");
          if (!params) return unexpected(params.error());
          auto reply = detail::opt_text_col(q, "reply");
          if (!reply) return unexpected(reply.error());
          auto required = detail::i32_col(q, "jobs_required");
          if (!required) return unexpected(required.error());
          out.method = std::move(*method);
          if (*params) out.params = detail::parse_json(**params);
          if (*reply) {
            auto stored = detail::parse_json(**reply);
            if (stored && stored->is_object()) {
              auto data = stored->find("data");
              if (data != stored->end() && data->is_object()) previous = std::move(*data);
            }
          }
          out.required = *required;
        }
        // The result of merge becomes the complete new data, so whatever it drops from the earlier
        // data is lost from the row as well.
        out.data = merge(std::move(previous), out.method);
        // The data is wrapped under "data" because the read above looks for it there on the next
        // report.
        auto text = detail::to_json_text(nlohmann::json{{"data", out.data}});
        if (!text) return unexpected(text.error());
        {
          SQLite::Statement q(db, kAccumulateWrite);
          q.bind(1, *text);
          q.bind(2, static_cast<std::int64_t>(now));
          q.bind(3, rpc_id);
          if (!q.executeStep()) {
            return unexpected(error::DispatcherError::DatabaseError("vireq_store record not found: " + rpc_id));
          }
          auto count = detail::i32_at(q, 0);
          if (!count) return unexpected(count.error());
          // Steps the update to its end before the row may be deleted below.
          q.executeStep();
          out.count = *count;
        }
        // A count above the requirement also completes, so lowering the requirement cannot leave a
        // command waiting for an exact match.
        if (out.count < out.required) {
          out.state = ViAccumulation::State::Counted;
          return out;
        }
        // The delete belongs to the same transaction as the count. The caller has to work from the
        // returned method, params and data, since get finds nothing for this rpc_id afterwards.
        SQLite::Statement q(db, kRemove);
        q.bind(1, rpc_id);
        q.exec();
        out.state = ViAccumulation::State::Complete;
        return out;
      });
}

// Returns the upsert without awaiting it here; like any upsert it replaces a row already stored
// under the same rpc_id.
PendingStep ViRecord::store(const RequestStores& stores, ViRecord record) {
  return stores.vi().upsert(std::move(record));
}

// Takes only the rpc_id, so the caller needs no loaded record to delete the row.
PendingStep ViRecord::remove(const RequestStores& stores, std::string rpc_id) {
  return stores.vi().remove(std::move(rpc_id));
}

}  // namespace ndd::stores
