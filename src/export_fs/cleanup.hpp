// The export area's periodic clean-up: files older than their directory's TTL are removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "export_fs/handle.hpp"

namespace ndd::export_fs {

inline constexpr std::chrono::seconds kExportCleanupInterval{600};

// One pass, blocking: removes the regular files directly inside each registered directory whose
// modification time is more than the directory's TTL before `now`. A TTL of 0 keeps every file.
// Returns the number of files removed; failures are logged and the pass goes on.
std::size_t remove_expired_exports(const ExportFs& fs, std::chrono::system_clock::time_point now);

// Starts the clean-up task in `tasks`: a pass at once, then one every `interval`. The task owns
// the handle and runs its file-system work on `blocking`; nothing is reported to the caller.
// False when the group no longer takes tasks.
bool spawn_export_cleanup(ExportFs fs, core::runtime::TaskGroup& tasks,
                          std::shared_ptr<core::runtime::BlockingPool> blocking,
                          std::chrono::steady_clock::duration interval = kExportCleanupInterval);

}  // namespace ndd::export_fs
