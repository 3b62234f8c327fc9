// Migration step v1_0_59_rbac_object_layer.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_59 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The files are listed as schema, dictionaries, then new roles, so that tables stand before rows
  // that fill them. Each has its own progress message. The empty rollback list goes together with
  // a filled no_rollback_warning; steps that can be undone leave that text empty.
  return lib::make_file_step({
      .name = "v1_0_59_rbac_object_layer",
      .label = "v1_0_59_rbac_object_layer (PostgreSQL)",
      .target = "postgres_migrator::v1_0_59",
      .files =
          {
            {"v1_0_59/v1_0_59_000001_rbac_schema.sql", "{}: schema applied"},
            {"v1_0_59/v1_0_59_000002_rbac_dicts.sql", "{}: dicts applied"},
            {"v1_0_59/v1_0_59_000003_rbac_new_roles.sql", "{}: new roles applied"},
          },
      .rollback = {},
      .no_rollback_warning = "{}: rollback is not supported for RBAC object layer migration",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_59
