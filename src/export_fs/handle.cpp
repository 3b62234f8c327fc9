/*
 * Writes export files so that they appear under their final name complete and labelled, and
 * settles at start-up which directories may hold them. prepare_dirs turns the wanted directories
 * into an ExportFs; write_export later looks one up with find_dir and does its work on the
 * blocking pool: temporary file, attributes, rename, directory flush. Copies of an ExportFs share
 * one list that does not change after construction. parse_ttl and utf8_lossy read number
 * attributes back, both here and in the clean-up pass.
 */
#include "export_fs/handle.hpp"

#include <cerrno>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "core/integer.hpp"
#include "core/runtime/run_blocking.hpp"
#include "core/utf8.hpp"
#include "export_fs/ops.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::export_fs {

namespace asio = boost::asio;
using nivaro_observability::Level;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::export_fs::handle";

// The last normal component of a directory path ("tmp-export" of "/var/db/nivaro/tmp-export/").
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // For "/" nothing follows the slash, so the name is empty, which find_dir never matches.
  const auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

// A name part that stays one plain entry of the directory.
bool plain_name_part(std::string_view part) {
  // Refusing a leading dot covers ".", ".." and hidden names in one test. The empty check must
  // come first, because front() needs a character.
  return !part.empty() && part.front() != '.' && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Removes the temporary file unless the write got through.
struct TempFileGuard {
  // Held by reference, so the string must outlive the guard; write_export keeps it in its
  // coroutine frame.
  const std::string& path;
  bool created = false;
  bool kept = false;
  ~TempFileGuard() {
    if (created && !kept) (void)remove_file_blocking(path);
  }
};

// stat follows links: a link to a directory counts as present, a dangling one as absent. What kind
// of entry it is does not matter here.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Exports live for 10800 seconds, which is three hours. The archive has TTL 0, so there the
// clean-up goes by the expiry attribute of the single file.
std::vector<ExportDir> service_export_dirs(std::string_view root) {
  return {{fmt::format("{}/tmp-export", root), 10800}, {fmt::format("{}/security-archive", root), 0}};
}

ExportFs::ExportFs() = default;

// The static empty list gives a default-made handle something to refer to, so callers can loop
// over the result without asking initialized() first.
const std::vector<ExportDir>& ExportFs::dirs() const noexcept {
  static const std::vector<ExportDir> kNone;
  return dirs_ ? *dirs_ : kNone;
}

// Even an empty list makes the handle initialized; only the default constructor leaves the pointer
// null.
ExportFs::ExportFs(std::vector<ExportDir> dirs)
    : dirs_(std::make_shared<const std::vector<ExportDir>>(std::move(dirs))) {}

std::string sha256_checksum(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  // Each byte gives two digits, high half first: 0xAF becomes "af". SHA-256 has 32 bytes, hence 64
  // digits.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// The pointer leads into the shared list and is valid only while some copy of this ExportFs holds
// that list. When two directories end in the same name, the earlier one wins.
Result<const ExportDir*, IoError> ExportFs::find_dir(std::string_view name) const {
  for (const auto& dir : dirs()) {
    const auto last = last_component(dir.path);
    if (!last.empty() && last == name) return &dir;
  }
  return unexpected(IoError{ENOENT, fmt::format("Directory '{}' is not registered", name)});
}

asio::awaitable<Result<ExportedFile, IoError>> ExportFs::write_export(core::runtime::BlockingPool& pool,
                                                                      std::string dir_name, std::string base_name,
                                                                      std::string extension, std::string content,
                                                                      std::optional<std::int64_t> expired_ts,
                                                                      bool auto_delete) const {
  auto dir = find_dir(dir_name);
  if (!dir) co_return unexpected(std::move(dir.error()));
  // The path is copied, and from here on neither this object nor the list entry is used. Until the
  // coroutine has started and reached this point, the ExportFs must stay alive.
  std::string dir_path = (*dir)->path;
  while (dir_path.size() > 1 && dir_path.ends_with('/')) dir_path.pop_back();
  const std::string file_name = fmt::format("{}.{}", base_name, extension);
  const std::string final_path = fmt::format("{}/{}", dir_path, file_name);
  // The extension is tested only for "/" and NUL: a base that is not empty and has no leading dot
  // already keeps the joined name from being "." or "..".
  if (!plain_name_part(base_name) || extension.find('/') != std::string::npos ||
      extension.find('\0') != std::string::npos)
    co_return unexpected(IoError{EINVAL, fmt::format("write_file failed for '{}': not a plain file name", final_path)});
  // The temporary file sits in the same directory, so the rename stays within one file system, and
  // its suffix is the one the clean-up looks for.
  const std::string temp_path = fmt::format("{}.tmp", final_path);

  // Everything is captured by reference. That holds because the coroutine frame, which owns these
  // values, stays suspended while the pool runs the body.
  auto body = [&]() -> Result<ExportedFile, IoError> {
    ExportedFile out{final_path, sha256_checksum(content), content.size()};
    TempFileGuard guard{temp_path};
    auto written = write_new_file_blocking(temp_path, content);
    if (!written && written.error().os_error == EEXIST) {
      // A temporary file left by an earlier failed attempt under the same name: it is ours to
      // drop (unlinking a link removes only the link), then the file is created afresh.
      if (auto dropped = remove_file_blocking(temp_path); !dropped) return unexpected(std::move(dropped.error()));
      written = write_new_file_blocking(temp_path, content);
    }
    if (!written) return unexpected(std::move(written.error()));
    guard.created = true;
    const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    // The attributes go on before the rename, so the file never shows under its final name without
    // them. A failure from here to the rename makes the guard unlink the temporary file.
    if (auto set = set_xattr_blocking(temp_path, std::string(kChecksumXattr), bytes(out.checksum)); !set)
      return unexpected(std::move(set.error()));
    if (auto set = set_xattr_blocking(temp_path, std::string(kAutoDeleteXattr), bytes(auto_delete ? "1" : "0")); !set)
      return unexpected(std::move(set.error()));
    // Without an expiry no attribute is written, and in a directory with TTL 0 the clean-up then
    // leaves the file alone.
    if (expired_ts) {
      if (auto set = set_xattr_blocking(temp_path, std::string(kExpiredTsXattr), bytes(std::to_string(*expired_ts)));
          !set)
        return unexpected(std::move(set.error()));
    }
    // rename replaces an existing file of the same name in one step, so a reader sees either the
    // old content or the new, not a mixture.
    if (auto moved = rename_blocking(temp_path, final_path); !moved) return unexpected(std::move(moved.error()));
    // The temporary name is free again and may soon belong to another write, so the guard must no
    // longer unlink it.
    guard.kept = true;
    // The file is in place; a directory that cannot be flushed leaves it there, only less durable.
    if (auto synced = sync_dir_blocking(dir_path); !synced)
      NLOG_WITH(Level::Warn, kLogTarget, ({{"dir", dir_path}, {"error", synced.error().text}}),
                "Export directory not flushed after rename");
    return out;
  };
  // A placeholder that is always replaced: by the result of the body, or by the error built in the
  // handler.
  Result<ExportedFile, IoError> written = unexpected(IoError{});
  try {
    written = co_await core::runtime::run_blocking(pool, body);
  } catch (const std::exception& e) {
    written = unexpected(
        IoError{0, fmt::format("write_file failed for '{}': blocking task failed: {}", temp_path, e.what())});
  }
  if (!written) co_return written;
  NLOG_WITH(Level::Info, kLogTarget, ({{"path", written->path}, {"size", written->size}}), "File created");
  NLOG_WITH(Level::Debug, kLogTarget,
            ({{"path", written->path},
              {"checksum", written->checksum},
              {"auto_delete", auto_delete},
              {"expired_ts", expired_ts ? std::to_string(*expired_ts) : std::string("None")}}),
            "File xattr set");
  co_return written;
}

// Reads the directory's TTL mark and, in the clean-up, a file's expiry attribute, so both accept
// the same text.
std::optional<std::uint64_t> parse_ttl(std::string_view text) {
  return core::parse_int_or_none<std::uint64_t>(text);
}

// Valid text is copied unchanged. The bytes E2 82 41 start a three-byte character that breaks off,
// and give one U+FFFD followed by "A".
std::string utf8_lossy(const std::vector<std::uint8_t>& b) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < text.size();) {
    // The longest well-formed start of a broken sequence is replaced once, as one unit.
    const auto s = core::utf8::read(text, i);
    if (s.valid) out.append(text.substr(i, s.length));
    else out += kReplacement;
    // The length must be at least 1 for invalid input too, or the loop would stand still.
    i += s.length;
  }
  return out;
}

asio::awaitable<Result<ExportFs, IoError>> ExportFs::prepare_dirs(core::runtime::BlockingPool& pool,
                                                                  std::vector<ExportDir> dirs) {
  const std::string attr(kTtlXattr);
  std::vector<ExportDir> registered;
  // The entries belong to the coroutine's own parameter, so references to them stay good across
  // each co_await.
  for (auto& entry : dirs) {
    const std::string& dir = entry.path;
    bool exists = false;
    try {
      exists = co_await core::runtime::run_blocking(pool, [&] { return path_exists(dir); });
    } catch (...) {
      // A failed look-up counts as absent; creating the directory reports the real error.
    }
    if (!exists) {
      if (auto made = co_await create_dir_all(pool, dir); !made) co_return unexpected(std::move(made.error()));
      const std::string digits = std::to_string(entry.ttl_secs);
      // This mark is what lets the next start accept the directory; 10800 is stored as the text
      // "10800".
      if (auto set = co_await set_xattr(pool, dir, attr, std::vector<std::uint8_t>(digits.begin(), digits.end()));
          !set)
        co_return unexpected(std::move(set.error()));
      NLOG_WITH(Level::Info, kLogTarget, ({{"dir", dir}, {"ttl", entry.ttl_secs}}), "Created directory with TTL xattr");
      // The move empties the entry that dir refers to, so the log line above has to come first.
      registered.push_back(std::move(entry));
      continue;
    }
    auto value = co_await get_xattr(pool, dir, attr);
    if (!value) co_return unexpected(std::move(value.error()));
    // An existing directory without the mark is not taken over. The clean-up visits registered
    // directories only, so it deletes nothing in this one.
    if (!*value) {
      NLOG_WITH(Level::Warn, kLogTarget, ({{"dir", dir}}), "Missing TTL xattr, directory ignored");
      continue;
    }
    std::string raw = utf8_lossy(**value);
    if (!parse_ttl(raw)) {
      NLOG_WITH(Level::Warn, kLogTarget, ({{"dir", dir}, {"raw_ttl", raw}}), "Invalid TTL xattr, directory ignored");
      continue;
    }
    // The directory's own number only proves the mark; the configured TTL is the one used.
    NLOG_WITH(Level::Info, kLogTarget, ({{"dir", dir}, {"ttl", raw}}), "Existing directory validated");
    registered.push_back(std::move(entry));
  }
  // Reached even when every entry was ignored; the handle then counts as initialized but has no
  // directories.
  co_return ExportFs(std::move(registered));
}


}  // namespace ndd::export_fs
