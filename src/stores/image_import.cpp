/*
 * Runs the image import queue on SQLite. A row normally enters as `created`, claim_next turns the
 * oldest such row into `running`, requeue_running turns `running` rows back, and remove or clear
 * deletes them. The status is held twice, in its own column and inside the JSON in `data`; the
 * queue queries look only at the column. The statements sit in constants, and each method passes a
 * body to a detail helper that supplies the database.
 */
#include "stores/image_import.hpp"

#include "stores/detail/sqlite_support.hpp"
#include "stores/request_stores.hpp"

namespace ndd::stores {

namespace {

using detail::BodyResult;
using image_import::ImageImportRecord;

// `excluded` is the row the insert tried to add. Adding `ts` to the update list would send an
// import that is stored again to the back of the queue.
constexpr const char* kUpsert =
    "INSERT INTO image_import_store (rpc_id, status, data, ts) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (rpc_id) DO UPDATE SET status = excluded.status, data = excluded.data";

constexpr const char* kRemove = "DELETE FROM image_import_store WHERE rpc_id = ?";

// Rows that share the same `ts` millisecond have no defined order between them.
constexpr const char* kNext =
    "SELECT rpc_id, data FROM image_import_store WHERE status = 'created' ORDER BY ts ASC LIMIT 1";

// Changes the column alone; the JSON in `data` keeps the status it was stored with.
constexpr const char* kMarkRunning =
    "UPDATE image_import_store SET status = 'running' WHERE rpc_id = ? AND status = 'created'";

constexpr const char* kHasCreated = "SELECT 1 AS one FROM image_import_store WHERE status = 'created' LIMIT 1";

constexpr const char* kClear = "DELETE FROM image_import_store";

constexpr const char* kRequeueRunning = "UPDATE image_import_store SET status = 'created' WHERE status = 'running'";

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> ImageImportStore::upsert(ImageImportRecord record) const {
  // Read when upsert is called, not when the database body runs, so the queue place follows the
  // order of the calls.
  const auto now = ctx_->clock().unix_millis();
  return detail::with_db(ctx_, [record = std::move(record), now](SQLite::Database& db) -> BodyResult<void> {
    auto data = image_import::serialize_image_import_record(record);
    // Returns before any statement is prepared, so a record that cannot be written leaves an
    // existing row as it was.
    if (!data) return unexpected(error::DispatcherError::SerializationError(data.error()));
    SQLite::Statement q(db, kUpsert);
    q.bind(1, record.rpc_id);
    q.bind(2, record.status);
    q.bind(3, *data);
    q.bind(4, static_cast<std::int64_t>(now));
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> ImageImportStore::remove(std::string rpc_id) const {
  // The number of deleted rows is not looked at, so an unknown rpc_id also succeeds.
  return detail::with_db(ctx_, [rpc_id = std::move(rpc_id)](SQLite::Database& db) -> BodyResult<void> {
    SQLite::Statement q(db, kRemove);
    q.bind(1, rpc_id);
    q.exec();
    return {};
  });
}

boost::asio::awaitable<Result<std::optional<ImageImportRecord>, error::DispatcherError>> ImageImportStore::claim_next()
    const {
  using Out = std::optional<ImageImportRecord>;
  // The outcome of the transaction: a claimed record, nothing, or a dropped row's error, which
  // must not roll the drop back.
  struct Claim {
    Out record;
    std::optional<error::DispatcherError> dropped;
  };
  auto claim = co_await detail::in_tx(ctx_, [](SQLite::Database& db) -> BodyResult<Claim> {
    SQLite::Statement next(db, kNext);
    // An empty Claim has neither record nor error, so the caller gets a successful none.
    if (!next.executeStep()) return Claim{};
    auto rpc_id = detail::text_col(next, "rpc_id");
    if (!rpc_id) return unexpected(rpc_id.error());
    auto data = detail::text_col(next, "data");
    if (!data) return unexpected(data.error());
    // Ends the SELECT before the DELETE or UPDATE below writes to the table it was reading.
    next.reset();
    auto record = image_import::parse_image_import_record(*data);
    // With row `a1` holding `{}`, the parser reports "missing field `rpc_id`", the row is deleted,
    // and the body still returns a value, so the deletion is kept.
    if (!record) {
      SQLite::Statement drop(db, kRemove);
      drop.bind(1, *rpc_id);
      drop.exec();
      return Claim{
          .record = std::nullopt,
          .dropped = error::DispatcherError::SerializationError(
              fmt::format("image_import_store row {} dropped: {}", *rpc_id, record.error())),
      };
    }
    SQLite::Statement mark(db, kMarkRunning);
    mark.bind(1, *rpc_id);
    mark.exec();
    // Brings the decoded copy in line with the column just updated, since its status came from the
    // JSON.
    record->status = std::string(image_import::kStatusRunning);
    return Claim{.record = std::move(*record), .dropped = std::nullopt};
  });
  if (!claim) co_return unexpected(std::move(claim.error()));
  // Reported only once the transaction is over, when the bad row is already gone; the next call
  // goes on to the following import.
  if (claim->dropped) co_return unexpected(std::move(*claim->dropped));
  co_return std::move(claim->record);
}

boost::asio::awaitable<Result<bool, error::DispatcherError>> ImageImportStore::has_created() const {
  return detail::with_db(ctx_, [](SQLite::Database& db) -> BodyResult<bool> {
    SQLite::Statement q(db, kHasCreated);
    return q.executeStep();
  });
}

boost::asio::awaitable<Result<void, error::DispatcherError>> ImageImportStore::clear() const {
  return detail::with_db(ctx_, [](SQLite::Database& db) -> BodyResult<void> {
    db.exec(kClear);
    return {};
  });
}

boost::asio::awaitable<Result<std::int64_t, error::DispatcherError>> ImageImportStore::requeue_running() const {
  return detail::with_db(ctx_, [](SQLite::Database& db) -> BodyResult<std::int64_t> {
    // Cannot tell an abandoned import from one still in progress, so calling it while an import
    // runs would let that import be claimed a second time.
    SQLite::Statement q(db, kRequeueRunning);
    return static_cast<std::int64_t>(q.exec());
  });
}

PendingStep image_import::ImageImportRecord::store(const RequestStores& stores, ImageImportRecord record) {
  return stores.image_imports().upsert(std::move(record));
}

PendingStep image_import::ImageImportRecord::remove(const RequestStores& stores, std::string rpc_id) {
  return stores.image_imports().remove(std::move(rpc_id));
}

}  // namespace ndd::stores
