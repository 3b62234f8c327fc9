// The SQLite migration set: its SQL file loader and each module's step factory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/error.hpp"
#include "init/migrate/step.hpp"

namespace ndd::migration::sqlite_db {

namespace lib {

inline constexpr std::string_view kLogTarget = "sqlite_migrator";
inline constexpr std::string_view kDirVariable = "SQLITE_MIGRATIONS_DIR";

// The text of one file below the directory that `variable` names, read anew on every call.
Result<std::string, db::DbError> load_sqlite_migration_sql(std::string_view variable, std::string_view relative_path);

}  // namespace lib

namespace initial {
std::unique_ptr<init::migrate::MigrationStep> make_step();
}
namespace v3_0_5 {
std::unique_ptr<init::migrate::MigrationStep> make_step();
}
namespace z20261217_request_stores {
std::unique_ptr<init::migrate::MigrationStep> make_step();
}
namespace z20261218_job_vm_lock {
std::unique_ptr<init::migrate::MigrationStep> make_step();
}
namespace z20261219_reply_mark_store {
std::unique_ptr<init::migrate::MigrationStep> make_step();
}

}  // namespace ndd::migration::sqlite_db
