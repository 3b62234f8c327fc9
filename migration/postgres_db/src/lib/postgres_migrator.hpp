// The PostgreSQL migration set: its SQL file loader, the common step shape, and each module's
// step factory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/error.hpp"
#include "init/migrate/file_step.hpp"
#include "init/migrate/step.hpp"

namespace ndd::migration::postgres_db {

namespace lib {

// Log target of the shared loader's own messages. Step definitions set a separate target per
// version, such as postgres_migrator::v1_0_48, so a filter on this exact name and one on a step's
// name select different lines.
inline constexpr std::string_view kLogTarget = "postgres_migrator";
// Name of the environment variable, not its value; the loader passes it to migrations_dir on every
// call. The loader's error message spells the same name out as literal text, so a rename has to
// change both places.
inline constexpr std::string_view kDirVariable = "POSTGRES_MIGRATIONS_DIR";

// The text of one file below POSTGRES_MIGRATIONS_DIR, read anew on every call.
Result<std::string, db::DbError> load_postgres_migration_sql(std::string_view label, std::string_view relative_path);

// A step that runs its files whole, one unprepared execute each.
std::unique_ptr<init::migrate::MigrationStep> make_file_step(init::migrate::StepDef def);

}  // namespace lib

namespace initial { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_48 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_49 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_50 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_51 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_56 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_59 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_57 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_58 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_60 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_63 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_64 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_65 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_68 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v1_0_69 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v3_0_4 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace v3_0_5 { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260804_bug_fixes { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260804_nvme_disk_inventory { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260805_live_migration { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260806_stuck_reserve_reconcile { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260812_cluster_network_privilege { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260812_rbac_scope_consistency { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260813_storage_teardown_state { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20260824_api_request_claim { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261217_security_log { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261217_access { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261217_request_claim_purge { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261218_request_claim_owner { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261218_reservation_request { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261218_vm_create_space_hold { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261218_wt_grp_pending_groups { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261219_teardown_request { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261219_teardown_portal_groups { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261219_pending_lun_mappings { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261220_vm_migration_owner { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261220_image_import_run { std::unique_ptr<init::migrate::MigrationStep> make_step(); }
namespace z20261220_grants_generation { std::unique_ptr<init::migrate::MigrationStep> make_step(); }

}  // namespace ndd::migration::postgres_db
