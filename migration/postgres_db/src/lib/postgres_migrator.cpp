/*
 * Builds the ordered list of PostgreSQL migration steps and supplies the file loader and step
 * builder they share. Each step module's factory passes its definition to make_file_step, which
 * wraps it in a FileStep together with a pointer to the loader, so relative SQL paths resolve
 * below the directory named by kDirVariable. The list is written out by hand and is not derived
 * from version numbers or from a directory scan. A new module therefore needs both a factory
 * declaration in the header and an entry here, at the place where it is to be applied.
 */
#include "postgres_db/src/lib/postgres_migrator.hpp"

#include "init/migrate/sets.hpp"
#include "init/migrate/sql_file.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::init::migrate {

// Application order; v1_0_59 comes before v1_0_57 and v1_0_58 on purpose.
MigrationList PostgresMigrator::migrations() {
  namespace pg = ndd::migration::postgres_db;
  using namespace pg;
  MigrationList steps;
  steps.reserve(27);
  // The baseline comes first. The factories are reachable by their short namespace names only
  // because of the using-directive above.
  steps.push_back(initial::make_step());
  steps.push_back(v1_0_48::make_step());
  steps.push_back(v1_0_49::make_step());
  steps.push_back(v1_0_50::make_step());
  steps.push_back(v1_0_51::make_step());
  steps.push_back(v1_0_56::make_step());
  steps.push_back(v1_0_59::make_step());
  steps.push_back(v1_0_57::make_step());
  steps.push_back(v1_0_58::make_step());
  steps.push_back(v1_0_60::make_step());
  steps.push_back(v1_0_63::make_step());
  steps.push_back(v1_0_64::make_step());
  steps.push_back(v1_0_65::make_step());
  steps.push_back(v1_0_68::make_step());
  steps.push_back(v1_0_69::make_step());
  steps.push_back(v3_0_4::make_step());
  steps.push_back(v3_0_5::make_step());
  // The dated steps follow the numbered ones. Position alone sets the order: security_log stands
  // before access under the same date, so sorting the entries by name would change the sequence.
  steps.push_back(z20260804_bug_fixes::make_step());
  steps.push_back(z20260804_nvme_disk_inventory::make_step());
  steps.push_back(z20260805_live_migration::make_step());
  steps.push_back(z20260806_stuck_reserve_reconcile::make_step());
  steps.push_back(z20260812_cluster_network_privilege::make_step());
  steps.push_back(z20260812_rbac_scope_consistency::make_step());
  steps.push_back(z20260813_storage_teardown_state::make_step());
  steps.push_back(z20260824_api_request_claim::make_step());
  steps.push_back(z20261217_security_log::make_step());
  steps.push_back(z20261217_access::make_step());
  steps.push_back(z20261217_request_claim_purge::make_step());
  steps.push_back(z20261218_request_claim_owner::make_step());
  steps.push_back(z20261218_reservation_request::make_step());
  steps.push_back(z20261218_vm_create_space_hold::make_step());
  steps.push_back(z20261218_wt_grp_pending_groups::make_step());
  steps.push_back(z20261219_teardown_request::make_step());
  steps.push_back(z20261219_teardown_portal_groups::make_step());
  steps.push_back(z20261219_pending_lun_mappings::make_step());
  steps.push_back(z20261220_vm_migration_owner::make_step());
  // The header declares this factory after the image_import_run one, but declaration order has no
  // effect; this list decides.
  steps.push_back(z20261220_grants_generation::make_step());
  steps.push_back(z20261220_image_import_run::make_step());
  return steps;
}

}  // namespace ndd::init::migrate

namespace ndd::migration::postgres_db::lib {

// Looks up the directory before touching any file, so an unset variable is reported as such and
// not as an unreadable path. Both failures come back as DbError::other, the second with the full
// path and the reader's own error. The relative path carries the version folder, for example
// v1_0_48/v1_0_48_000001_auth_security_settings.sql.
Result<std::string, db::DbError> load_postgres_migration_sql(std::string_view label, std::string_view relative_path) {
  auto dir = init::migrate::migrations_dir(kDirVariable);
  if (!dir) return unexpected(db::DbError::other("POSTGRES_MIGRATIONS_DIR environment variable is not set"));
  const auto path = init::migrate::join_migration_path(*dir, relative_path);
  // Logged before the read, so the path is in the log even when reading fails.
  NLOG_INFO(kLogTarget, "{}: loading SQL from {}", label, path);
  auto text = init::migrate::read_utf8_file(path);
  if (!text) return unexpected(db::DbError::other(fmt::format("Failed to read migration file {}: {}", path, text.error())));
  // Dereferencing gives an lvalue, so without the move the whole SQL text would be copied into the
  // result.
  return std::move(*text);
}

std::unique_ptr<init::migrate::MigrationStep> make_file_step(init::migrate::StepDef def) {
  // WholeText matters because PostgreSQL accepts only one command in a prepared statement, while a
  // migration file may hold many. The loader goes in as a function pointer, so its signature must
  // stay in line with what FileStep takes.
  return std::make_unique<init::migrate::FileStep>(std::move(def), &load_postgres_migration_sql,
                                                   init::migrate::SqlRunMode::WholeText);
}

}  // namespace ndd::migration::postgres_db::lib
