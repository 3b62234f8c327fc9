/*
 * Keeps open agent commands as `job_store` rows. upsert writes a whole record, get decodes one
 * through from_row, and remove deletes it, while update_counts changes the counters inside the
 * database without loading the record. Each method moves its arguments into a body given to
 * detail::with_db, so the body owns what it binds. A new field has to be added to the column
 * lists, the placeholders, the bind numbers and from_row together.
 */
#include "stores/job.hpp"

#include "stores/detail/sqlite_support.hpp"
#include "stores/request_stores.hpp"

namespace ndd::stores {

namespace {

using detail::BodyResult;

// The columns are bound as 1 to 19 in this order. The conflict branch also replaces the counters,
// so storing a job again overwrites what update_counts has added up since the record was read.
constexpr const char* kUpsert =
    "INSERT INTO job_store (rpc_id, method, reply_to, sync, ts, processed, required, errors, node_list, parent, "
    "service_id, internal, edge_id, vm_id, uid, cm_role, gi, vdc_id, vm_locked) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (rpc_id) DO UPDATE SET method = excluded.method, reply_to = excluded.reply_to, "
    "sync = excluded.sync, ts = excluded.ts, processed = excluded.processed, required = excluded.required, "
    "errors = excluded.errors, node_list = excluded.node_list, parent = excluded.parent, "
    "service_id = excluded.service_id, internal = excluded.internal, edge_id = excluded.edge_id, "
    "vm_id = excluded.vm_id, uid = excluded.uid, cm_role = excluded.cm_role, gi = excluded.gi, "
    "vdc_id = excluded.vdc_id, vm_locked = excluded.vm_locked";

// from_row finds columns by name, so their order here is free but their names are not. `ts` is not
// selected because JobRecord has no field for it.
constexpr const char* kGet =
    "SELECT rpc_id, method, reply_to, sync, processed, required, errors, node_list, parent, service_id, internal, "
    "edge_id, vm_id, uid, cm_role, gi, vdc_id, vm_locked FROM job_store WHERE rpc_id = ? LIMIT 1";

constexpr const char* kRemove = "DELETE FROM job_store WHERE rpc_id = ?";

// `processed` grows by one whatever the increment: a row at processed 1, required 3, errors 0 with
// increment 1 returns 2, 3, 1. The time comes from SQLite's own clock, whereas upsert takes it
// from the store context.
constexpr const char* kUpdateCounts =
    "UPDATE job_store SET processed = processed + 1, errors = errors + ?1, ts = strftime('%s','now') WHERE rpc_id = "
    "?2 RETURNING processed, required, errors";

// Decodes in the order the readers rely on: the first failure names its column.
BodyResult<JobRecord> from_row(const SQLite::Statement& q) {
  JobRecord r;
  // Read ahead of `rpc_id`, so a row in which both are unreadable reports `node_list`.
  auto node_list = detail::text_col(q, "node_list");
  if (!node_list) return unexpected(node_list.error());
  auto rpc_id = detail::text_col(q, "rpc_id");
  if (!rpc_id) return unexpected(rpc_id.error());
  auto method = detail::text_col(q, "method");
  if (!method) return unexpected(method.error());
  auto reply_to = detail::text_col(q, "reply_to");
  if (!reply_to) return unexpected(reply_to.error());
  auto sync = detail::i32_col(q, "sync");
  if (!sync) return unexpected(sync.error());
  auto processed = detail::i32_col(q, "processed");
  if (!processed) return unexpected(processed.error());
  auto required = detail::i32_col(q, "required");
  if (!required) return unexpected(required.error());
  auto errors = detail::i32_col(q, "errors");
  if (!errors) return unexpected(errors.error());
  // Filled in only after all eight required columns have decoded; a failure above returns the
  // error alone, not a partial record.
  r.rpc_id = std::move(*rpc_id);
  r.method = std::move(*method);
  r.reply_to = std::move(*reply_to);
  // Only 1 means true; any other number reads as false.
  r.sync = *sync == 1;
  r.processed = *processed;
  r.required = *required;
  r.errors = *errors;
  r.node_list = detail::parse_string_list(*node_list);
  // The optional columns give a value or none, with no error to pass on, unlike the required ones
  // above.
  r.parent = detail::text_col_or_none(q, "parent");
  r.service_id = detail::i32_col_or_none(q, "service_id");
  r.internal = detail::text_col_or_none(q, "internal");
  r.edge_id = detail::text_col_or_none(q, "edge_id");
  r.vm_id = detail::i32_col_or_none(q, "vm_id");
  r.uid = detail::i32_col_or_none(q, "uid");
  r.cm_role = detail::i32_col_or_none(q, "cm_role");
  r.gi = detail::text_col_or_none(q, "gi");
  r.vdc_id = detail::i32_col_or_none(q, "vdc_id");
  // An empty optional does not equal 1, so a row without the value reads as false and the job does
  // not count as holder of the VM lock.
  r.vm_locked = detail::i32_col_or_none(q, "vm_locked") == 1;
  return r;
}

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> JobStore::upsert(JobRecord record) const {
  // Taken when upsert is called, in whole seconds; the image import queue uses milliseconds.
  const auto now = ctx_->clock().unix_seconds();
  return detail::with_db(ctx_, [record = std::move(record), now](SQLite::Database& db) -> BodyResult<void> {
    // Encoded before the statement is prepared, so a list that cannot be written leaves the stored
    // row untouched.
    auto node_list = detail::string_list_json(record.node_list);
    if (!node_list) return unexpected(node_list.error());
    SQLite::Statement q(db, kUpsert);
    q.bind(1, record.rpc_id);
    q.bind(2, record.method);
    q.bind(3, record.reply_to);
    q.bind(4, record.sync ? 1 : 0);
    // `ts` takes place 5 without being a record field, so the fields after it are bound one place
    // later than their position in JobRecord.
    q.bind(5, static_cast<std::int64_t>(now));
    q.bind(6, record.processed);
    q.bind(7, record.required);
    q.bind(8, record.errors);
    q.bind(9, *node_list);
    detail::bind_opt(q, 10, record.parent);
    detail::bind_opt(q, 11, record.service_id);
    detail::bind_opt(q, 12, record.internal);
    detail::bind_opt(q, 13, record.edge_id);
    detail::bind_opt(q, 14, record.vm_id);
    detail::bind_opt(q, 15, record.uid);
    detail::bind_opt(q, 16, record.cm_role);
    detail::bind_opt(q, 17, record.gi);
    detail::bind_opt(q, 18, record.vdc_id);
    // Written as 1 or 0 to match the comparison with 1 in from_row.
    q.bind(19, record.vm_locked ? 1 : 0);
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<std::optional<JobRecord>, error::DispatcherError>> JobStore::get(
    std::string rpc_id) const {
  return detail::with_db(ctx_,
                         [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<std::optional<JobRecord>> {
                           SQLite::Statement q(db, kGet);
                           q.bind(1, rpc_id);
                           // A missing row is a successful none here, while update_counts treats
                           // it as an error.
                           if (!q.executeStep()) return std::optional<JobRecord>{};
                           auto r = from_row(q);
                           if (!r) return unexpected(std::move(r.error()));
                           return std::optional<JobRecord>(std::move(*r));
                         });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> JobStore::remove(std::string rpc_id) const {
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<void> {
    SQLite::Statement q(db, kRemove);
    q.bind(1, rpc_id);
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<JobCounts, error::DispatcherError>> JobStore::update_counts(
    std::string rpc_id, std::int32_t error_increment) const {
  return detail::with_db(
      ctx_, [rpc_id = std::move(rpc_id), error_increment](SQLite::Database& db) -> BodyResult<JobCounts> {
        SQLite::Statement q(db, kUpdateCounts);
        q.bind(1, error_increment);
        q.bind(2, rpc_id);
        // The statement returns one row per updated row, so no row means that the WHERE matched
        // nothing and no counter changed.
        if (!q.executeStep()) {
          return unexpected(error::DispatcherError::DatabaseError("job_store record not found: " + rpc_id));
        }
        // Read by position, in the order of the RETURNING list, and before the next step, which
        // moves past this row.
        auto processed = detail::i32_at(q, 0);
        if (!processed) return unexpected(processed.error());
        auto required = detail::i32_at(q, 1);
        if (!required) return unexpected(required.error());
        auto errors = detail::i32_at(q, 2);
        if (!errors) return unexpected(errors.error());
        q.executeStep();  // runs the statement to its end, so its change commits here
        return JobCounts{*processed, *required, *errors};
      });
}

// ImageImportRecord offers the same pair of static functions and a kPendingName, so code written
// against that shape can take either record.
PendingStep JobRecord::store(const RequestStores& stores, JobRecord record) {
  return stores.jobs().upsert(std::move(record));
}

PendingStep JobRecord::remove(const RequestStores& stores, std::string rpc_id) {
  return stores.jobs().remove(std::move(rpc_id));
}

}  // namespace ndd::stores
