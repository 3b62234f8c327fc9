// What a previous dispatcher left open and the start-up repairs: image imports stopped in the
// middle, and client requests it journaled but never answered.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {
class TimeoutScan;
}

namespace ndd::background {

// Ends one OS profile still 'importing': 'partial_active' when a pool holds the image (reason and
// error kept), else 'failed' with `reason` and `error`; every pending pool entry becomes failed
// with reason 'not_distributed'.
boost::asio::awaitable<Result<void, db::DbError>> terminalize_importing_os_profile(db::PgPool pool, std::string id,
                                                                                 std::string reason,
                                                                                 std::optional<std::string> error);

// "DELETE FROM image_import_store".
boost::asio::awaitable<Result<void, error::DispatcherError>> clear_image_import_queue(db::sqlite::SqlitePool sqlite);

// The imports left 'importing' that this instance (`owner`) ran, that no instance runs, or whose
// owner left them untouched for `abandoned_after_secs` are ended; another live instance's are left
// alone. This instance's import queue is emptied; failures are logged.
boost::asio::awaitable<void> recover_image_imports(db::PgPool pool, db::sqlite::SqlitePool sqlite, std::string owner,
                                                   std::int64_t abandoned_after_secs);

// Journal rows a previous run of this instance claimed but never answered, that hold no outcome
// and have no agent work left in the request stores, are finalised as timed out (-9706) the way
// stale requests are, so a client retrying with the same id is answered from the stored outcome.
// Another instance's rows are in flight there and are left alone, unless they were claimed more
// than `abandoned_after` ago. Runs before the consumers start, so none of this instance's rows is
// in flight. Gives how many were finalised; failures are logged and leave their rows to the
// periodic time-out.
boost::asio::awaitable<std::size_t> finalise_requests_in_limbo(db::PgPool pool, const stores::TimeoutScan& scan,
                                                               std::string instance,
                                                               std::chrono::seconds abandoned_after);

}  // namespace ndd::background
