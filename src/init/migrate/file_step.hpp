// The common shape of a migration step: log "starting", load and run each SQL file in order
// (with its progress line), log "completed"; down runs the built-in rollback texts or declines
// with a warning.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "init/migrate/step.hpp"

namespace ndd::init::migrate {

struct SqlFile {
  std::string_view path;      // relative to the set's migrations directory
  std::string_view progress;  // INFO line after the file ("{}" = label), empty for none
};

// How a set loads a file: (label, relative path) -> text or a migration error.
using SqlLoader = std::function<Result<std::string, db::DbError>(std::string_view, std::string_view)>;

// How a set runs a file's text.
enum class SqlRunMode {
  WholeText,       // one unprepared execute (PostgreSQL)
  SplitStatements  // split_sql_statements, then one statement execute each (SQLite)
};

struct StepDef {
  std::string_view name;
  std::string_view label;
  std::string_view target;  // log target of the step's module
  std::vector<SqlFile> files;
  // Rollback texts in order; when empty, down logs `no_rollback_warning` ("{}" = label).
  std::vector<std::string_view> rollback;
  std::string_view no_rollback_warning;
  std::string_view completed_line = "{}: completed";
};

class FileStep final : public MigrationStep {
 public:
  FileStep(StepDef def, SqlLoader loader, SqlRunMode mode)
      : def_(std::move(def)), loader_(std::move(loader)), mode_(mode) {}

  std::string_view name() const noexcept override { return def_.name; }
  std::string_view label() const noexcept { return def_.label; }
  boost::asio::awaitable<Result<void, db::DbError>> up(SchemaManager& manager) const override;
  boost::asio::awaitable<Result<void, db::DbError>> down(SchemaManager& manager) const override;

 private:
  StepDef def_;
  SqlLoader loader_;
  SqlRunMode mode_;
};

// Runs a whole file's text the way the mode says.
boost::asio::awaitable<Result<void, db::DbError>> run_sql_text(SchemaManager& manager, std::string text,
                                                              SqlRunMode mode);

// Cuts a SQLite migration file into statements, line by line: whole-line "--" comments and
// blank lines go, a statement ends at a line ending in ";", a "CREATE TRIGGER" definition at a
// line ending in "END;". Quotes and block comments are not recognised.
std::vector<std::string> split_sql_statements(std::string_view text);

}  // namespace ndd::init::migrate
