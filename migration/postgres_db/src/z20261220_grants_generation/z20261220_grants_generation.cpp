// Migration step z20261220_grants_generation.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::z20261220_grants_generation {

// The rollback goes from users to used: triggers first, then the function, then the table.
// PostgreSQL will not drop the function while a trigger still depends on it, so a table added to
// the trigger set must also be added to the array here.
std::unique_ptr<init::migrate::MigrationStep> make_step() {
  return lib::make_file_step({
      .name = "z20261220_grants_generation",
      .label = "z20261220_grants_generation (PostgreSQL)",
      .target = "postgres_migrator::z20261220_grants_generation",
      .files =
          {
            {"z20261220_grants_generation/z20261220_grants_generation.sql", ""},
          },
      .rollback = {
        "DO $$ DECLARE t text; BEGIN FOREACH t IN ARRAY ARRAY['a_role', 'privilege', 'method', 'method_privilege', "
        "'privilege_scope', 'role_privilege', 'role_scopes', 'scope_attribute', 'user_role', 'user_role_scope', "
        "'an_user'] LOOP EXECUTE format('DROP TRIGGER IF EXISTS grants_generation ON management.%I', t); END LOOP; END $$",
        "DROP TRIGGER IF EXISTS grants_generation_truncate ON management.an_user",
        "DROP FUNCTION IF EXISTS management.bump_grants_generation()",
        "DROP TABLE IF EXISTS management.grants_generation",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::z20261220_grants_generation
