// The base of the cluster database in three parts (schema, dictionaries, sequence settings), each
// skipped when the database already holds it.
#include <sys/stat.h>

#include "postgres_db/src/lib/postgres_migrator.hpp"
#include "init/migrate/sql_file.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::migration::postgres_db::initial {

namespace {

using boost::asio::awaitable;
using init::migrate::SchemaManager;

// Loads the base PostgreSQL database from three SQL files, as one migration step built by the
// factory at the end. Going up, it probes the database before each part and executes that part's
// file only when the probe finds it lacking, so a repeated run does just what is left. The order
// matters, since the later probes read a table and a sequence that must exist by then. The first
// error ends the run and is returned to the caller.
constexpr std::string_view kName = "m00_0000_initial";
constexpr std::string_view kLabel = "m00_0000_initial (PostgreSQL)";
constexpr std::string_view kLogTarget = "postgres_migrator::initial";

constexpr const char* kSchemaPresent =
    "SELECT 1 FROM information_schema.schemata WHERE schema_name = 'management' LIMIT 1";
constexpr const char* kDictsPresent = "SELECT EXISTS(SELECT 1 FROM management.a_role LIMIT 1)";
constexpr const char* kSeqPresent = "SELECT last_value FROM vm.machine_id_seq";
// The sequences count as set above this value.
constexpr std::int64_t kSeqThreshold = 999;

class InitialStep final : public init::migrate::MigrationStep {
 public:
  std::string_view name() const noexcept override { return kName; }

  awaitable<Result<void, db::DbError>> up(SchemaManager& m) const override {
    NLOG_INFO(kLogTarget, "{}: starting", kLabel);

    // Here the row itself is the answer: no row means the schema is absent, and only a failed
    // query is an error.
    auto schema = co_await m.query_one(kSchemaPresent);
    if (!schema) co_return unexpected(schema.error());
    if (*schema) {
      NLOG_INFO(kLogTarget, "{}: schema already loaded, skipping schema step", kLabel);
    } else {
      if (auto r = co_await run_file(m, "initial/0000_initial_migration.schema.sql"); !r) co_return r;
      NLOG_INFO(kLogTarget, "{}: schema step completed", kLabel);
    }

    // Must come after the schema step, because PostgreSQL fails a query that names a missing
    // table.
    auto dicts = co_await m.query_one(kDictsPresent);
    if (!dicts) co_return unexpected(dicts.error());
    // EXISTS yields a row either way, so the boolean in it decides, not the row's presence; an
    // unreadable value counts as not populated.
    const bool populated = *dicts && (*dicts)->get_bool("exists").value_or(false);
    if (populated) {
      NLOG_INFO(kLogTarget, "{}: dictionaries already populated, skipping dicts step", kLabel);
    } else {
      if (auto r = co_await run_file(m, "initial/0000_initial_migration.dicts.sql"); !r) co_return r;
      NLOG_INFO(kLogTarget, "{}: dicts step completed", kLabel);
    }

    auto seq = co_await m.query_one(kSeqPresent);
    if (!seq) co_return unexpected(seq.error());
    // A missing row or value reads as 0 and so runs the file. With the threshold at 999, a last
    // value of 999 still runs it and 1000 skips it.
    const std::int64_t last = *seq ? (*seq)->get_i64("last_value").value_or(0) : 0;
    if (last > kSeqThreshold) {
      NLOG_INFO(kLogTarget, "{}: sequences already set (current: {}), skipping seq step", kLabel, last);
    } else {
      if (auto r = co_await run_file(m, "initial/0000_initial_migration.seq.sql"); !r) co_return r;
      NLOG_INFO(kLogTarget, "{}: seq step completed", kLabel);
    }

    NLOG_INFO(kLogTarget, "{}: completed successfully", kLabel);
    co_return Result<void, db::DbError>{};
  }

  // Changes nothing in the database and reports success after the warning.
  awaitable<Result<void, db::DbError>> down(SchemaManager&) const override {
    NLOG_WARN(kLogTarget, "{}: down migration not supported for initial schema", kLabel);
    co_return Result<void, db::DbError>{};
  }

 private:
  // A load error is returned before any SQL is sent; the path is relative to the migrations
  // directory.
  static awaitable<Result<void, db::DbError>> run_file(SchemaManager& m, std::string_view relative) {
    auto text = load_initial_schema_sql(relative);
    if (!text) co_return unexpected(text.error());
    co_return co_await m.execute_unprepared(std::move(*text));
  }

  // Unlike the set's loader, a missing file is reported before anything is logged.
  static Result<std::string, db::DbError> load_initial_schema_sql(std::string_view relative) {
    auto dir = init::migrate::migrations_dir(lib::kDirVariable);
    if (!dir) return unexpected(db::DbError::other(fmt::format("{} environment variable is not set", lib::kDirVariable)));
    const auto path = init::migrate::join_migration_path(*dir, relative);
    // Checked ahead of the read so that a missing file and an unreadable one give different
    // messages.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return unexpected(db::DbError::other(fmt::format("Migration file not found: {}", path)));
    }
    NLOG_INFO(kLogTarget, "{}: loading SQL from {}", kLabel, path);
    auto text = init::migrate::read_utf8_file(path);
    if (!text) {
      return unexpected(db::DbError::other(fmt::format("Failed to read migration file {}: {}", path, text.error())));
    }
    return std::move(*text);
  }
};

}  // namespace

std::unique_ptr<init::migrate::MigrationStep> make_step() { return std::make_unique<InitialStep>(); }

}  // namespace ndd::migration::postgres_db::initial
