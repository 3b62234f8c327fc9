// The export area's periodic clean-up: in every registered directory, stale temporary files, files
// older than the directory's TTL and, in a directory without TTL, files past their own expiry
// attribute are removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "export_fs/handle.hpp"

namespace ndd::export_fs {

inline constexpr std::chrono::seconds kExportCleanupInterval{60};
// A ".tmp" file is an abandoned write once it is older than this.
inline constexpr std::uint64_t kStaleTempAgeSecs = 86400;

// One pass, blocking, over each registered directory in order; `now` is the time the ages are
// counted to. Per entry of a directory's listing:
//   - a name ending in ".tmp" is removed when its modification time is more than a day before
//     `now`, and is otherwise left alone;
//   - other entries count only when they are regular files (a symbolic link is never followed);
//   - with a TTL, a file whose modification time is more than the TTL before `now` is removed;
//   - without one (0), a file is removed when its "user.x.file-feature.expired_ts" attribute (an
//     unsigned decimal, one optional '+') is before `now`; without a valid attribute it stays.
// Returns the number of files removed; failures are logged and the pass goes on.
std::size_t remove_expired_exports(const ExportFs& fs, std::chrono::system_clock::time_point now);

// Starts the clean-up task in `tasks`: a pass at once, then one every `interval`. The task owns
// the handle and runs its file-system work on `blocking`; nothing is reported to the caller.
// False when the group no longer takes tasks.
bool spawn_export_cleanup(ExportFs fs, core::runtime::TaskGroup& tasks,
                          std::shared_ptr<core::runtime::BlockingPool> blocking,
                          std::chrono::steady_clock::duration interval = kExportCleanupInterval);

}  // namespace ndd::export_fs
