#include "export_fs/handle.hpp"

#include <charconv>
#include <mutex>
#include <optional>

#include <sys/stat.h>

#include "core/runtime/run_blocking.hpp"
#include "export_fs/ops.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::export_fs {

namespace asio = boost::asio;
using nivaro_observability::Level;

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::export_fs::handle";

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<ExportDir> service_export_dirs(std::string_view root) {
  return {{fmt::format("{}/tmp-export", root), 10800}, {fmt::format("{}/security-archive", root), 0}};
}

ExportFs::ExportFs() : dirs_(std::make_shared<const std::vector<ExportDir>>()) {}

ExportFs::ExportFs(std::vector<ExportDir> dirs)
    : dirs_(std::make_shared<const std::vector<ExportDir>>(std::move(dirs))) {}

std::optional<std::uint64_t> parse_ttl(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string utf8_lossy(const std::vector<std::uint8_t>& b) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a broken sequence is replaced once, as one unit.
    std::size_t n = 1;
    while (n < len && i + n < b.size()) {
      const std::uint8_t lo_n = n == 1 ? lo : 0x80, hi_n = n == 1 ? hi : 0xBF;
      if (b[i + n] < lo_n || b[i + n] > hi_n) break;
      ++n;
    }
    if (n == len) out.append(reinterpret_cast<const char*>(&b[i]), len);
    else out += kReplacement;
    i += n;
  }
  return out;
}

asio::awaitable<Result<ExportFs, IoError>> ExportFs::prepare_dirs(core::runtime::BlockingPool& pool,
                                                                  std::vector<ExportDir> dirs) {
  const std::string attr(kTtlXattr);
  std::vector<ExportDir> registered;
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
      if (auto set = co_await set_xattr(pool, dir, attr, std::vector<std::uint8_t>(digits.begin(), digits.end()));
          !set)
        co_return unexpected(std::move(set.error()));
      NLOG_WITH(Level::Info, kTarget, ({{"dir", dir}, {"ttl", entry.ttl_secs}}), "Created directory with TTL xattr");
      registered.push_back(std::move(entry));
      continue;
    }
    auto value = co_await get_xattr(pool, dir, attr);
    if (!value) co_return unexpected(std::move(value.error()));
    if (!*value) {
      NLOG_WITH(Level::Warn, kTarget, ({{"dir", dir}}), "Missing TTL xattr, directory ignored");
      continue;
    }
    std::string raw = utf8_lossy(**value);
    if (!parse_ttl(raw)) {
      NLOG_WITH(Level::Warn, kTarget, ({{"dir", dir}, {"raw_ttl", raw}}), "Invalid TTL xattr, directory ignored");
      continue;
    }
    // The directory's own number only proves the mark; the configured TTL is the one used.
    NLOG_WITH(Level::Info, kTarget, ({{"dir", dir}, {"ttl", raw}}), "Existing directory validated");
    registered.push_back(std::move(entry));
  }
  co_return ExportFs(std::move(registered));
}


}  // namespace ndd::export_fs
