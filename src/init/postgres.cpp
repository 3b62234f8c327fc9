/*
 * Opens the main and the security connection pools and can tell whether two pools lead to the same
 * database. Both init functions build their settings through settings_for(), so they differ in URL
 * and pool size but share the configured time-outs. Errors are turned into
 * DispatcherError::DatabaseError, and a failed opening is also logged. same_database() asks each
 * server for its identity and compares the two answers as text.
 */
#include "init/postgres.hpp"

#include <chrono>

#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::postgres";
constexpr std::string_view kSecurityLogTarget = "nivaro_dedezu_dispatcher::init::security_postgres";
// The size of the security pool is fixed here and does not follow the configured limits of the
// main pool.
constexpr std::uint32_t kSecurityMax = 5;
constexpr std::uint32_t kSecurityMin = 1;

// Both time-outs are taken from the configuration as whole seconds, so changing one affects both
// pools.
db::PgPoolSettings settings_for(std::string url, std::uint32_t max, std::uint32_t min, const config::Config& cfg) {
  db::PgPoolSettings s;
  s.url = std::move(url);
  s.max_connections = max;
  s.min_connections = min;
  s.connect_timeout = std::chrono::seconds(cfg.postgres_connect_timeout);
  s.idle_timeout = std::chrono::seconds(cfg.postgres_idle_timeout);
  return s;
}

}  // namespace

boost::asio::awaitable<Result<db::PgPool, error::DispatcherError>> init_postgres(const config::Config& cfg) {
  NLOG_INFO(kLogTarget, "Connecting to PostgreSQL (max_connections: {}, min_connections: {})",
            cfg.postgres_max_connections, cfg.postgres_min_connections);
  auto pool = co_await db::open_pg_pool(
      settings_for(cfg.database_url, cfg.postgres_max_connections, cfg.postgres_min_connections, cfg));
  if (!pool) {
    NLOG_ERROR(kLogTarget, "Failed to connect to PostgreSQL: {}", pool.error());
    co_return unexpected(error::DispatcherError::DatabaseError(fmt::format("PostgreSQL connection failed: {}", pool.error())));
  }
  NLOG_INFO(kLogTarget, "PostgreSQL connection established (pool size: {}-{})", cfg.postgres_min_connections,
            cfg.postgres_max_connections);
  co_return std::move(*pool);
}

boost::asio::awaitable<Result<db::PgPool, error::DispatcherError>> init_security_postgres(const config::Config& cfg) {
  NLOG_INFO(kSecurityLogTarget, "Connecting to PostgreSQL for security schema (max_connections: {}, min_connections: {})",
            kSecurityMax, kSecurityMin);
  auto pool = co_await db::open_pg_pool(settings_for(cfg.security_database_url, kSecurityMax, kSecurityMin, cfg));
  if (!pool) {
    NLOG_ERROR(kSecurityLogTarget, "Failed to connect to PostgreSQL (security): {}", pool.error());
    co_return unexpected(
        error::DispatcherError::DatabaseError(fmt::format("Security PostgreSQL connection failed: {}", pool.error())));
  }
  NLOG_INFO(kSecurityLogTarget, "Security PostgreSQL connection established (pool size: {}-{})", kSecurityMin,
            kSecurityMax);
  co_return std::move(*pool);
}


namespace {
// Over a Unix-domain socket the server address and port are NULL. coalesce turns them into '' and
// 0, so the typed reads in identity_of() always get a value.
constexpr std::string_view kWhereAmI =
    "SELECT current_database()::text AS db, coalesce(host(inet_server_addr()), '') AS addr, "
    "coalesce(inet_server_port(), 0)::int AS port";

// Joins address, port and database name in a fixed order, so equal strings mean equal reports. A
// socket connection to a database named "app" gives "|0|app".
boost::asio::awaitable<Result<std::string, error::DispatcherError>> identity_of(db::PgPool pool) {
  auto r = co_await pool.with_connection([](db::Tx& tx) -> Result<std::string, db::DbError> {
    auto rows = tx.exec(kWhereAmI);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return unexpected(db::DbError::other("no row from the server identity query"));
    return fmt::format("{}|{}|{}", row->get<std::string>("addr"), row->get<int>("port"), row->get<std::string>("db"));
  });
  // Only the display text of the database error is carried over; nothing is logged here, so
  // reporting it is left to the caller.
  if (!r) co_return unexpected(error::DispatcherError::DatabaseError(r.error().display));
  co_return std::move(*r);
}
}  // namespace

// The pools are asked one after the other, and a failure on the first means the second is not
// asked. A failed query comes back as an error and not as false, so "could not tell" stays
// distinct from "different databases".
boost::asio::awaitable<Result<bool, error::DispatcherError>> same_database(db::PgPool a, db::PgPool b) {
  auto ia = co_await identity_of(std::move(a));
  if (!ia) co_return unexpected(std::move(ia.error()));
  auto ib = co_await identity_of(std::move(b));
  if (!ib) co_return unexpected(std::move(ib.error()));
  co_return *ia == *ib;
}

}  // namespace ndd::init
