// Migration step v1_0_58_edge_profile.
#include "postgres_db/src/lib/postgres_migrator.hpp"

namespace ndd::migration::postgres_db::v1_0_58 {

std::unique_ptr<init::migrate::MigrationStep> make_step() {
  // The rollback deletes a single option row and leaves the other cluster options alone. The
  // rollback of v3_0_5 updates this same row, so it has to run earlier; afterwards its UPDATE
  // would match nothing.
  return lib::make_file_step({
      .name = "v1_0_58_edge_profile",
      .label = "v1_0_58_edge_profile (PostgreSQL)",
      .target = "postgres_migrator::v1_0_58",
      .files =
          {
            {"v1_0_58/v1_0_58_000001_edge_profile.sql", ""},
          },
      .rollback = {
        "DELETE FROM management.cluster_options WHERE an_option = 'Edges_profile_id';",
    },
      .no_rollback_warning = "",
  });
}

}  // namespace ndd::migration::postgres_db::v1_0_58
