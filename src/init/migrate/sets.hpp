// The two migration sets of the build. Their steps live under migration/ (one module per step)
// and are linked into the dispatcher library from there.
#pragma once

#include "init/migrate/step.hpp"

namespace ndd::init::migrate {

struct PostgresMigrator {
  // The 25 PostgreSQL steps in order of application (not the order of their names).
  static MigrationList migrations();
};

struct SqliteMigrator {
  // "m00_0000_initial", then "v3_0_5".
  static MigrationList migrations();
};

}  // namespace ndd::init::migrate
