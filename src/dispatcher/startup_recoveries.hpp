// What a previous dispatcher left open and the start-up repairs: image imports stopped in the
// middle.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::dispatcher {

// Ends one OS profile still 'importing': 'partial_active' when a pool holds the image (reason and
// error kept), else 'failed' with `reason` and `error`; every pending pool entry becomes failed
// with reason 'not_distributed'.
boost::asio::awaitable<Result<void, db::DbError>> terminalize_importing_os_profile(db::PgPool pool, std::string id,
                                                                                 std::string reason,
                                                                                 std::optional<std::string> error);

// "DELETE FROM image_import_store".
boost::asio::awaitable<Result<void, error::DispatcherError>> clear_image_import_queue(db::sqlite::SqlitePool sqlite);

// Every import left 'importing' is ended and the import queue emptied; failures are logged.
boost::asio::awaitable<void> recover_image_imports(db::PgPool pool, db::sqlite::SqlitePool sqlite);

}  // namespace ndd::dispatcher
