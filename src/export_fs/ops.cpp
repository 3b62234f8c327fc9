/*
 * Wraps the POSIX file calls of the export area so that a failure comes back as an IoError naming
 * the step and the path. The functions ending in _blocking work on the calling thread; three
 * coroutines run them on a blocking pool through on_pool, which also turns an exception into an
 * error. A durable write calls write_new_file_blocking, rename_blocking and sync_dir_blocking in
 * that order: content first, then the name, then the directory entry.
 */
#include "export_fs/ops.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime/run_blocking.hpp"
#include "platform/xattr.hpp"

namespace ndd::export_fs {

namespace asio = boost::asio;

namespace {

IoError os_failure(std::string_view op, const std::string& path, int err) {
  return IoError{err, fmt::format("{} failed for '{}': {}", op, path, std::strerror(err))};
}

// Parents first, like mkdir -p; a component that exists must be a directory.
int make_dirs(const std::string& path) {
  // Tries the full path first and goes up only on ENOENT. For "/a/b/c" with only "/a" present, it
  // recurses into "/a/b", creates that and then makes "c" on the second attempt.
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), kExportDirMode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    // Skips trailing slashes before looking for the parent: "/a/b/" gives "/a", not "/a/b".
    auto slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    // A single relative name or a child of the root has no parent left to create, so the ENOENT
    // stands.
    if (slash == std::string::npos || slash == 0) return err;
    if (int parent = make_dirs(path.substr(0, slash)); parent != 0) return parent;
    if (::mkdir(path.c_str(), kExportDirMode) == 0) return 0;
    err = errno;
  }
  struct stat st{};
  // Also covers another process creating the directory in between. stat follows links, so a link
  // to a directory is accepted.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Runs a blocking body; a body that throws becomes an error of kind "other".
template <class T, class F>
asio::awaitable<Result<T, IoError>> on_pool(core::runtime::BlockingPool& pool, std::string op,
                                            const std::string& path, F fn) {
  // path is a reference, and the callers' bodies capture by reference too; the wrappers below keep
  // those values in their own frames until this call is done.
  std::exception_ptr failure;
  try {
    co_return co_await core::runtime::run_blocking(pool, std::move(fn));
  } catch (...) {
    failure = std::current_exception();
  }
  // This short text stays when the exception is not a std::exception and has no message to add.
  std::string reason = "blocking task failed";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = fmt::format("blocking task failed: {}", e.what());
  } catch (...) {
  }
  co_return unexpected(IoError{0, fmt::format("{} failed for '{}': {}", op, path, reason)});
}

}  // namespace

Result<void, IoError> create_dir_all_blocking(const std::string& path) {
  if (int err = make_dirs(path); err != 0) return unexpected(os_failure("create_dir_all", path, err));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>, IoError> get_xattr_blocking(const std::string& path,
                                                                             const std::string& name) {
  auto value = platform::get_xattr(path, name);
  if (!value) return unexpected(os_failure(fmt::format("get_xattr({})", name), path, value.error()));
  // An empty optional is a success, which prepare_dirs treats as a missing mark.
  return std::move(*value);
}

Result<void, IoError> set_xattr_blocking(const std::string& path, const std::string& name,
                                         const std::vector<std::uint8_t>& value) {
  if (auto set = platform::set_xattr(path, name, value); !set)
    return unexpected(os_failure(fmt::format("set_xattr({})", name), path, set.error()));
  return {};
}

Result<void, IoError> write_new_file_blocking(const std::string& path, std::string_view content) {
  // With O_EXCL an existing name fails with EEXIST, the number write_export checks to recognise a
  // leftover temporary file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kExportFileMode);
  if (fd < 0) return unexpected(os_failure("write_file", path, errno));
  int err = 0;
  // The mode is set again on the descriptor so that a restrictive umask cannot leave it unreadable
  // for the service itself and a permissive one cannot widen it.
  if (::fchmod(fd, kExportFileMode) != 0) err = errno;
  std::size_t done = 0;
  while (err == 0 && done < content.size()) {
    // write may take less than asked: if 6 of 10 bytes go through, the next round sends 4 from
    // offset 6. An interrupted call repeats without moving on.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushed before the caller renames, so that after a crash the final name does not point at
  // content that never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on every path, and an earlier error takes precedence over one from
  // close.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return unexpected(os_failure("write_file", path, err));
  return {};
}

// Both paths must lie on one file system, or the call fails with EXDEV. The error names only the
// source.
Result<void, IoError> rename_blocking(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(os_failure("rename", from, errno));
  return {};
}

// Removes a link itself, not its target.
Result<void, IoError> remove_file_blocking(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return unexpected(os_failure("remove_file", path, errno));
  return {};
}

// A rename is a change to the directory, so it needs this flush of its own to survive a crash.
Result<void, IoError> sync_dir_blocking(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_failure("sync_dir", path, errno));
  // errno is saved before close, which may overwrite it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return unexpected(os_failure("sync_dir", path, err));
  return {};
}

// Parameters are taken by value so that the frame owns them while the pool works on references to
// them.
asio::awaitable<Result<void, IoError>> create_dir_all(core::runtime::BlockingPool& pool, std::string path) {
  co_return co_await on_pool<void>(pool, "create_dir_all", path, [&] { return create_dir_all_blocking(path); });
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, IoError>> get_xattr(
    core::runtime::BlockingPool& pool, std::string path, std::string name) {
  co_return co_await on_pool<std::optional<std::vector<std::uint8_t>>>(
      pool, fmt::format("get_xattr({})", name), path, [&] { return get_xattr_blocking(path, name); });
}

asio::awaitable<Result<void, IoError>> set_xattr(core::runtime::BlockingPool& pool, std::string path,
                                                 std::string name, std::vector<std::uint8_t> value) {
  co_return co_await on_pool<void>(pool, fmt::format("set_xattr({})", name), path,
                                   [&] { return set_xattr_blocking(path, name, value); });
}

}  // namespace ndd::export_fs
