// The storage pipeline of vm-migrate: a stopped VM's root dataset moved to another pool. It links
// the VM to its migration (so that the storage agents' replies about the copy reach the record),
// starts the copy, and watches the record until the reply area ends it, or ends it itself when
// it fails or runs out of time. The follower resumes the watch after a restart. Both run as tasks
// of the services' task group and reach the services through `source` (no request deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "frame/port_source.hpp"

namespace ndd::domain::vm {

// Done and Failed: the reply area ended the record, and let the VM go with it. Missing: the
// record is gone, nobody ended it.
enum class StorageWait : std::uint8_t { Done, Failed, Missing, TimedOut };

boost::asio::awaitable<void> run_storage_migration(frame::PortSource source, core::Uuid migration_id,
                                                   std::int32_t vm_id, std::string target_pool_id,
                                                   std::uint32_t timeout_sec);

boost::asio::awaitable<void> observe_storage_migration(frame::PortSource source, core::Uuid migration_id,
                                                       std::int32_t vm_id, std::uint32_t timeout_sec);

// Reads the record every `poll` (the first read one interval after the start) until it is done,
// failed or missing, for at most `timeout`.
boost::asio::awaitable<StorageWait> wait_storage_terminal(db::PgPool pool, core::Uuid migration_id,
                                                          std::chrono::milliseconds poll,
                                                          std::chrono::milliseconds timeout);

// The pipeline's own failure: the record becomes failed at `phase` with {code, message, source,
// phase}; only when that changed the record (it was not done or failed already) the VM shows 19
// and is unlocked, so that a late failure never undoes a migration that ended. Whether it ended
// the migration.
boost::asio::awaitable<bool> finalize_storage_failure(db::PgPool pool, core::Uuid migration_id, std::int32_t vm_id,
                                                      std::string_view phase, std::int32_t code,
                                                      std::string_view source, std::string message);

}  // namespace ndd::domain::vm
