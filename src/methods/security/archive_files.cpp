/*
 * Reads the archive settings over a pooled connection and picks the stored directory, or the
 * built-in default when the key is missing.
 */
#include "methods/security/archive_files.hpp"

#include "security_log/security_archive.hpp"
#include "db/entities/security/settings.hpp"
#include "error/security_log.hpp"

namespace ndd::methods::security {

boost::asio::awaitable<Result<std::string, error::DispatcherError>> archive_directory(frame::RequestDb pool) {
  namespace ent = db::entities::security;
  auto rows = co_await pool.with_connection([](db::Tx& tx) { return ent::fetch_archive_settings(tx); });
  if (!rows) co_return std::unexpected(error::SecurityLogError::DbError(rows.error().text()));
  // The stored path is returned as it stands; whether the directory exists is not checked here. A
  // failed read is an error and never falls back to the default.
  if (auto it = rows->find(std::string(ent::kArchivePathKey)); it != rows->end()) co_return it->second;
  co_return std::string(security_log::kDefaultArchiveDir);
}

}  // namespace ndd::methods::security
