// The request-store tables of the local store database; skipped when job_store already exists.
#include "init/migrate/file_step.hpp"
#include "nivaro_observability/log.hpp"
#include "sqlite_db/src/lib/sqlite_migrator.hpp"

namespace ndd::migration::sqlite_db::initial {

namespace {

using boost::asio::awaitable;
using init::migrate::SchemaManager;

constexpr std::string_view kName = "m00_0000_initial";
constexpr std::string_view kLabel = "m00_0000_initial (SQLite)";
constexpr std::string_view kLogTarget = "sqlite_migrator::initial";
// Gives one row if the table is there and none otherwise; up() tests only whether a row came back.
constexpr const char* kPresent = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'job_store' LIMIT 1";

class InitialStep final : public init::migrate::MigrationStep {
 public:
  std::string_view name() const noexcept override { return kName; }

  // Checks for the schema, loads the SQL file, then runs it. The first error ends the step and
  // goes to the caller, and the completion message is logged only after the whole text has run.
  awaitable<Result<void, db::DbError>> up(SchemaManager& m) const override {
    NLOG_INFO(kLogTarget, "{}: starting", kLabel);
    auto present = co_await m.query_one(kPresent);
    // A failed query is not the same as an empty result: it must stop here, or an unreadable
    // database would be taken for a new one.
    if (!present) co_return unexpected(present.error());
    if (*present) {
      NLOG_INFO(kLogTarget, "{}: schema already exists, skipping", kLabel);
      co_return Result<void, db::DbError>{};
    }
    auto text = lib::load_sqlite_migration_sql(lib::kDirVariable, "initial/0000_initial_migration.sql");
    if (!text) co_return unexpected(text.error());
    // The file holds several statements, so the text is run in split mode; it is moved because it
    // is not needed again.
    if (auto r = co_await init::migrate::run_sql_text(m, std::move(*text), init::migrate::SqlRunMode::SplitStatements);
        !r) {
      co_return r;
    }
    NLOG_INFO(kLogTarget, "{}: completed successfully", kLabel);
    co_return Result<void, db::DbError>{};
  }

  // Reports success but leaves the tables in place, so a later up() finds job_store and skips.
  awaitable<Result<void, db::DbError>> down(SchemaManager&) const override {
    NLOG_WARN(kLogTarget, "{}: down migration not supported for initial schema", kLabel);
    co_return Result<void, db::DbError>{};
  }
};

}  // namespace

std::unique_ptr<init::migrate::MigrationStep> make_step() { return std::make_unique<InitialStep>(); }

}  // namespace ndd::migration::sqlite_db::initial
