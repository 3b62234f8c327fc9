/*
 * Replaces one file in a folder by writing a temporary file and renaming it. The folder is made if
 * missing and opened once; creating, renaming and removing the temporary file go through that
 * descriptor, so they act on the same directory even if its path changes meanwhile. Once the
 * temporary file exists, a failure at a later step unlinks it before the error is returned.
 */
#include "background/status_map_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace ndd::background {

namespace {

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr int kNameAttempts = 16;

std::string failure(std::string_view step, std::string_view path, int error) {
  return fmt::format("{} {}: {} (os error {})", step, path, std::strerror(error), error);
}

// Owns one descriptor and closes it once: copying is deleted, and a negative value means there is
// nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write may surface here.
  int close() {
    const int rc = ::close(fd_);
    // Cleared whatever the result, so the destructor does not close the number again; another
    // thread may have been given it by then.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<void, std::string> ensure_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(failure("status map folder", dir, ENOTDIR));
  }
  if (errno != ENOENT) return unexpected(failure("stat", dir, errno));
  const auto parent = std::filesystem::path(dir).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return unexpected(fmt::format("create {}: {}", parent.string(), ec.message()));
  // EEXIST is accepted because another process may have made the folder since the stat. If
  // something else took the name, the caller's open with O_DIRECTORY fails.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return unexpected(failure("mkdir", dir, errno));
  return {};
}

std::string temp_name() {
  // One generator per thread, so concurrent writers share no state. The number is padded to 16 hex
  // digits: 255 gives .status.map.json.00000000000000ff.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{:016x}", kStatusMapFileName, random());
}

Result<void, std::string> write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const auto n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(failure("write", path, errno));
    }
    // A write may take less than asked: with 10 bytes left and n = 4, the loop goes on with the
    // last 6.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the caller renames; otherwise a system crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return unexpected(failure("fsync", path, errno));
  return {};
}

}  // namespace

Result<void, std::string> write_status_map_file(const std::string& dir, std::string_view content) {
  if (auto made = ensure_dir(dir); !made) return made;
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return unexpected(failure("open", dir, errno));

  // A fresh name each time: a file or link already there is never opened.
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    name = temp_name();
    fd = ::openat(dirfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    // Only a name clash is worth another name; any other error ends the attempts.
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string temp_path = fmt::format("{}/{}", dir, name);
  if (fd < 0) return unexpected(failure("create", temp_path, errno));
  Fd file(fd);

  auto written = [&]() -> Result<void, std::string> {
    // The mode asked for whatever the process's umask.
    if (::fchmod(file.get(), kFileMode) != 0) return unexpected(failure("chmod", temp_path, errno));
    if (auto all = write_all(file.get(), content, temp_path); !all) return all;
    if (file.close() != 0) return unexpected(failure("close", temp_path, errno));
    if (::renameat(dirfd.get(), name.c_str(), dirfd.get(), std::string(kStatusMapFileName).c_str()) != 0)
      return unexpected(failure("rename", temp_path, errno));
    return {};
  }();
  if (!written) ::unlinkat(dirfd.get(), name.c_str(), 0);
  return written;
}

}  // namespace ndd::background
