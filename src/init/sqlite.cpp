#include "init/sqlite.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::init::sqlite";
// Owner and group only: the store holds pending operations of the cluster.
constexpr mode_t kDirMode = 0750;

// True for whatever stat finds, a directory or a plain file alike; a failed stat, even for lack of
// permission, counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// mkdir -p with kDirMode; the text of the first failure.
Result<void, std::string> create_dirs(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  // For "/var/db" the prefixes are "", "/var" and "/var/db"; pos then becomes 8, past the size of
  // 7, and the loop ends. The empty prefix comes from the leading slash and is skipped.
  while (pos <= dir.size()) {
    auto slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || exists(prefix)) continue;
    // EEXIST is no failure: another process may create the directory between the check and this
    // call.
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> sqlite_path_from_url(std::string_view value) {
  std::string_view rest = value;
  if (rest.starts_with("sqlite://")) {
    while (rest.starts_with("sqlite://")) rest.remove_prefix(9);
  } else if (rest.starts_with("sqlite:")) {
    while (rest.starts_with("sqlite:")) rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return std::nullopt;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  return std::string(rest);
}

Result<void, error::DispatcherError> ensure_sqlite_parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  // A bare file name has an empty parent, the working directory: nothing to create.
  if (slash == std::string::npos) return {};
  std::string parent = path.substr(0, slash);
  if (parent.empty()) return {};  // a file in the root
  if (exists(parent)) return {};
  if (auto made = create_dirs(parent); !made) {
    NLOG_ERROR(kLogTarget, "Failed to create parent directories for {}: {}", path, made.error());
    return unexpected(
        error::DispatcherError::DatabaseError(fmt::format("Failed to create parent directories: {}", made.error())));
  }
  NLOG_DEBUG(kLogTarget, "Created parent directories: {}", parent);
  return {};
}

std::string normalize_sqlite_url(std::string_view value) {
  if (value.starts_with("sqlite:")) return std::string(value);
  return fmt::format("sqlite://{}?mode=rwc", value);
}

boost::asio::awaitable<Result<db::sqlite::SqlitePool, error::DispatcherError>> init_sqlite(const config::Config& cfg) {
  const std::string& configured = cfg.sqlite_database_url;
  if (auto path = sqlite_path_from_url(configured)) {
    // "sqlite::memory:" also arrives here, as the missing file ":memory:"; having no slash, it
    // gets no directory.
    if (!exists(*path)) {
      NLOG_INFO(kLogTarget, "SQLite database file not found, creating: {}", *path);
      if (auto r = ensure_sqlite_parent_dir(*path); !r) co_return unexpected(r.error());
    }
  }
  NLOG_INFO(kLogTarget, "Connecting to SQLite: {}", configured);

  db::sqlite::SqlitePoolSettings settings;
  settings.url = normalize_sqlite_url(configured);
  settings.max_connections = cfg.sqlite_max_connections;
  // One setting bounds two waits: for a free pooled connection, and for a lock held on the
  // database.
  settings.acquire_timeout = std::chrono::milliseconds(cfg.sqlite_busy_timeout);
  settings.busy_timeout = std::chrono::milliseconds(cfg.sqlite_busy_timeout);
  auto pool = co_await db::sqlite::open_sqlite_pool(std::move(settings));
  if (!pool) {
    NLOG_ERROR(kLogTarget, "Failed to connect to SQLite: {}", pool.error());
    co_return unexpected(error::DispatcherError::DatabaseError(fmt::format("SQLite connection failed: {}", pool.error())));
  }

  // Every pooled connection already has this time-out; running it once more keeps the warning
  // for a store that refuses the statement.
  if (auto r = co_await pool->execute(fmt::format("PRAGMA busy_timeout = {}", cfg.sqlite_busy_timeout)); !r) {
    NLOG_WARN(kLogTarget, "SQLite: failed to set busy_timeout PRAGMA: {}", r.error());
  }

  auto steps = migrate::SqliteMigrator::migrations();
  // Runs before the pool is handed out, so callers do not meet a half-migrated schema.
  if (auto r = co_await migrate::run_migrations(*pool, "SQLite", steps, cfg.skip_sqlite_migrations); !r) {
    co_return unexpected(r.error());
  }
  NLOG_INFO(kLogTarget, "SQLite connection established");
  co_return std::move(*pool);
}

}  // namespace ndd::init
