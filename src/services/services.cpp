/*
 * Keeps one process-wide slot for the services context and builds the blocking pools. Installing
 * fills the slot, the readers then look up the whole context or copy one resource out of it, and
 * releasing empties it again. Before the first step and after the last, readers return an error
 * instead of a resource.
 */
#include "services/services.hpp"

#include "core/set_once.hpp"

namespace ndd::services {

namespace {

// A function-local static is built on first use, so the slot is ready even for callers that run
// during static initialisation.
core::SetOnce<std::shared_ptr<Services>>& slot() {
  static core::SetOnce<std::shared_ptr<Services>> s;
  return s;
}

// `pick` receives the context by reference and its result is returned by value, so callers hold no
// reference into the context. An installed pointer must not be null, as it is dereferenced
// unchecked.
template <class T, class Pick>
Result<T, error::DispatcherError> from_slot(Pick pick, error::DispatcherError missing) {
  if (auto s = slot().load()) return pick(**s);
  return unexpected(std::move(missing));
}

}  // namespace

BlockingPools make_blocking_pools() {
  // Filled by position in the member order files, mail, http. All three have the same type, so a
  // swapped pair would still compile and give the wrong thread counts.
  return {core::runtime::make_blocking_pool(kFileThreads), core::runtime::make_blocking_pool(kMailThreads),
          core::runtime::make_blocking_pool(kHttpThreads)};
}

Result<void, error::DispatcherError> install_services(std::shared_ptr<Services> services) {
  if (!slot().store(std::move(services)))
    return unexpected(error::DispatcherError::DatabaseError("PostgreSQL pool already set"));
  return {};
}

std::shared_ptr<Services> release_installed_services() {
  // The caller now owns the slot's share; discarding the result destroys the context here if
  // nobody else holds it.
  if (auto s = slot().take()) return std::move(*s);
  return nullptr;
}

Result<std::shared_ptr<Services>, error::DispatcherError> installed_services() {
  // Hands out shared ownership, so a context obtained here stays alive after the slot is emptied.
  if (auto s = slot().load()) return std::move(*s);
  return unexpected(error::DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
}

Result<db::PgPool, error::DispatcherError> postgres_pool() {
  return from_slot<db::PgPool>([](const Services& s) { return s.postgres; },
                               error::DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
}

Result<db::PgPool, error::DispatcherError> security_postgres_pool() {
  // Both PostgreSQL pools have the same type, so only the member picked here tells them apart.
  return from_slot<db::PgPool>([](const Services& s) { return s.security_postgres; },
                               error::DispatcherError::DatabaseError("Security PostgreSQL pool not initialized"));
}

Result<db::sqlite::SqlitePool, error::DispatcherError> sqlite_pool() {
  return from_slot<db::sqlite::SqlitePool>([](const Services& s) { return s.sqlite; },
                                           error::DispatcherError::DatabaseError("SQLite connection not initialized"));
}

Result<db::influx::InfluxClient, error::DispatcherError> influx_client() {
  return from_slot<db::influx::InfluxClient>([](const Services& s) { return s.influx; },
                                             error::DispatcherError::InfluxError("InfluxDB client not initialized"));
}

Result<export_fs::ExportFs, error::DispatcherError> export_area() {
  return from_slot<export_fs::ExportFs>([](const Services& s) { return s.export_area; },
                                        error::DispatcherError::ConfigError("ExportFs not initialized"));
}

}  // namespace ndd::services
