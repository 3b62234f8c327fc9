// The persistent queue of OS image imports: one `image_import_store` row per import, keyed by its
// rpc_id, with its queue state and the whole record as JSON; `ts` (milliseconds) is set on the
// first insert only and orders the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "stores/image_import/record.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

// A cheap handle; copies share the store context. Every operation fails with DatabaseError
// "SQLite connection not initialized" while SQLITE_CONN is empty, and with DatabaseError carrying
// the database's text when a statement fails. Nothing is logged here.
class ImageImportStore {
 public:
  explicit ImageImportStore(std::shared_ptr<const SqliteContext> ctx) : ctx_(std::move(ctx)) {}

  // Enqueues the record, or replaces status and data of its row keeping its place (`ts`).
  // SerializationError when the record cannot be written.
  boost::asio::awaitable<Result<void, error::DispatcherError>> upsert(image_import::ImageImportRecord record) const;
  boost::asio::awaitable<Result<void, error::DispatcherError>> remove(std::string rpc_id) const;
  // Takes the oldest waiting import: decodes its record first and only then marks the row
  // `running`, in one transaction; the record comes back with status "running". A row whose data
  // does not decode is dropped from the queue (it could never run, and would block every later
  // import) and the call fails with SerializationError "image_import_store row <rpc_id>
  // dropped: <decoder's text>". None when nothing waits.
  boost::asio::awaitable<Result<std::optional<image_import::ImageImportRecord>, error::DispatcherError>> claim_next()
      const;
  // Whether an import waits (`created`); running ones do not count.
  boost::asio::awaitable<Result<bool, error::DispatcherError>> has_created() const;
  // Empties the queue, waiting and running rows alike.
  boost::asio::awaitable<Result<void, error::DispatcherError>> clear() const;
  // Start-up recovery: imports a previous process was running go back to `created`, keeping
  // their place, and waiting ones stay; gives the number of rows put back.
  boost::asio::awaitable<Result<std::int64_t, error::DispatcherError>> requeue_running() const;

 private:
  std::shared_ptr<const SqliteContext> ctx_;
};

}  // namespace ndd::stores
