// File-system primitives of the export area. Each runs on the blocking pool; a failure names the
// operation and the path: "{} failed for '{}': {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "export_fs/io_error.hpp"

namespace ndd::export_fs {

// Mode of every directory the export area creates (reduced by the umask): the exported files
// are for the service and its group, not for every local user.
inline constexpr unsigned kExportDirMode = 0750;

// Creates the directory and its missing parents; succeeds when it exists already.
boost::asio::awaitable<Result<void, IoError>> create_dir_all(core::runtime::BlockingPool& pool, std::string path);

// Reads the attribute `name` ("user.x.…") of the path itself; none when it is absent.
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, IoError>> get_xattr(
    core::runtime::BlockingPool& pool, std::string path, std::string name);

// Writes the attribute `name` of the path itself, replacing an earlier value.
boost::asio::awaitable<Result<void, IoError>> set_xattr(core::runtime::BlockingPool& pool, std::string path,
                                                        std::string name, std::vector<std::uint8_t> value);

// Mode of every file the export area writes: the service's own, whatever the umask.
inline constexpr unsigned kExportFileMode = 0600;

// The blocking bodies, for code already on a blocking thread.
Result<void, IoError> create_dir_all_blocking(const std::string& path);
// Creates a new file at `path` (an existing entry, a symbolic link included, fails: EEXIST),
// mode 0600, writes the whole content and flushes it to stable storage before closing.
Result<void, IoError> write_new_file_blocking(const std::string& path, std::string_view content);
Result<void, IoError> rename_blocking(const std::string& from, const std::string& to);
Result<void, IoError> remove_file_blocking(const std::string& path);
// Flushes a directory's entries (a rename in it) to stable storage.
Result<void, IoError> sync_dir_blocking(const std::string& path);
Result<std::optional<std::vector<std::uint8_t>>, IoError> get_xattr_blocking(const std::string& path,
                                                                             const std::string& name);
Result<void, IoError> set_xattr_blocking(const std::string& path, const std::string& name,
                                         const std::vector<std::uint8_t>& value);

}  // namespace ndd::export_fs
