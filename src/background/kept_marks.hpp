// The replied marks an orderly stop could not write to PostgreSQL, kept in the store database
// (reply_mark_store) until the next start writes them. A mark is made only once its reply went
// out, so a kept one proves a publish. Nothing in the journal itself does: a row's outcome and
// reply_time are written before its reply goes, so an unreplied row with an outcome may as well
// never have reached its client, and the start marks no row on a guess.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"

namespace ndd::background {

// Keeps `ids` for the next start (an id kept already stays once); logs what was kept, or why not.
boost::asio::awaitable<void> keep_marks_for_next_start(db::sqlite::SqlitePool sqlite, std::vector<core::Uuid> ids);

// At start, before the consumers: marks the rows of the kept marks replied in one statement and
// drops the marks from the store; a failed statement leaves them kept for the next start. Gives
// how many marks were written; failures are logged.
boost::asio::awaitable<std::size_t> write_kept_marks(db::PgPool pool, db::sqlite::SqlitePool sqlite);

}  // namespace ndd::background
