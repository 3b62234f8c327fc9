/*
 * Reads the option rows inside one database transaction, builds the options value from them and
 * puts it in the process-wide slot before returning it. A failed read ends as DatabaseError and a
 * refused store as ConfigError, so a caller that gets options knows the slot was filled.
 */
#include "init/cluster_options.hpp"

#include "core/types/cluster_options.hpp"
#include "db/entities/cluster_options.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init {

boost::asio::awaitable<Result<core::types::ClusterOptions, error::DispatcherError>> init_cluster_options(
    db::PgPool pool) {
  auto rows = co_await pool.tx(
      [](db::Tx& tx) { return db::entities::load_cluster_options(tx, /*lowercase_only=*/false); });
  if (!rows) {
    co_return unexpected(
        error::DispatcherError::DatabaseError(fmt::format("Failed to load cluster_options: {}", rows.error().display)));
  }
  // Logged before the next statement moves the rows away.
  NLOG_INFO("nivaro_dedezu_dispatcher::init", "Loaded {} cluster options from database", rows->size());
  auto options = core::types::ClusterOptions::from_option_rows(std::move(*rows));
  if (auto stored = core::types::ClusterOptions::set_global(options); !stored) {
    co_return unexpected(error::DispatcherError::ConfigError(stored.error()));
  }
  co_return options;
}

}  // namespace ndd::init
