#include "platform/host_stats.hpp"

#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <algorithm>
#include <set>
#include <sstream>

#include "core/integer.hpp"
#include "nivaro_observability/log.hpp"
#include "platform/process.hpp"

namespace ndd::platform {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::platform::host_stats";
constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(kBlanks, at);
    if (at == std::string_view::npos) break;
    const auto end = line.find_first_of(kBlanks, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::int64_t kib_to_bytes(std::string_view field) {
  auto value = core::parse_int<std::int64_t>(field);
  if (!value) return 0;
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(*value, std::int64_t{1024}, &bytes)) return 0;
  return bytes;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// ---- FreeBSD ----

class SysctlHostStats final : public HostStats {
 public:
  SysctlHostStats(std::string sysctl, std::string df) : sysctl_(std::move(sysctl)), df_(std::move(df)) {}

  std::optional<std::vector<std::uint64_t>> cpu_ticks() override {
    auto out = sysctl_text("kern.cp_time");
    if (!out) return std::nullopt;
    return parse_cp_time(*out);
  }

  std::int64_t cpu_frequency_mhz() override {
    if (const auto freq = sysctl_i64("dev.cpu.0.freq"); freq > 0) return freq;
    if (const auto tsc = sysctl_i64("machdep.tsc_freq"); tsc > 0) return tsc / 1000000;
    return 0;
  }

  MemoryFigures memory() override {
    MemoryFigures m;
    m.total = sysctl_i64("hw.physmem");
    std::int64_t page = sysctl_i64("hw.pagesize");
    if (page <= 4096) page = 4096;
    const std::int64_t pages = sysctl_i64("vm.stats.vm.v_active_count") + sysctl_i64("vm.stats.vm.v_wire_count");
    if (__builtin_mul_overflow(page, pages, &m.used)) m.used = 0;
    return m;
  }

  std::vector<FilesystemInfo> filesystems() override {
    // Both listings in 1-KiB blocks, the unit the parser reads.
    const std::vector<std::string> zfs_args{"-k", "-t", "zfs"};
    auto zfs = run_program(df_, zfs_args);
    if (!zfs) {
      NLOG_WARN(kLogTarget, "failed to run df -t zfs: {}", zfs.error());
    } else if (!zfs->success()) {
      NLOG_WARN(kLogTarget, "df -t zfs failed: exit {}", zfs->exit_code.value_or(-1));
    } else if (auto listed = parse_df_output(zfs->stdout_text); !listed.empty()) {
      return listed;
    }
    const std::vector<std::string> all_args{"-k"};
    auto all = run_program(df_, all_args);
    if (!all || !all->success()) return {};
    return parse_df_output(all->stdout_text);
  }

 private:
  std::optional<std::string> sysctl_text(std::string_view name) {
    const std::vector<std::string> args{"-n", std::string(name)};
    auto out = run_program(sysctl_, args);
    if (!out || !out->success()) return std::nullopt;
    return std::move(out->stdout_text);
  }
  std::int64_t sysctl_i64(std::string_view name) {
    auto text = sysctl_text(name);
    return text ? parse_sysctl_i64(*text) : 0;
  }

  std::string sysctl_;
  std::string df_;
};

// ---- Linux ----

class ProcHostStats final : public HostStats {
 public:
  ProcHostStats(std::string proc, std::string sys) : proc_(std::move(proc)), sys_(std::move(sys)) {}

  std::optional<std::vector<std::uint64_t>> cpu_ticks() override {
    auto text = read_file(proc_ + "/stat");
    if (!text) return std::nullopt;
    return parse_proc_stat_cpu(*text);
  }

  std::int64_t cpu_frequency_mhz() override {
    if (auto khz = read_file(sys_ + "/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
      if (const auto value = parse_sysctl_i64(*khz); value > 0) return value / 1000;
    }
    if (auto info = read_file(proc_ + "/cpuinfo")) {
      for (auto line : lines_of(*info)) {
        if (!line.starts_with("cpu MHz")) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(kBlanks), value.size()));
        value = value.substr(0, value.find('.'));
        if (const auto mhz = parse_sysctl_i64(value); mhz > 0) return mhz;
      }
    }
    return 0;
  }

  MemoryFigures memory() override {
    auto text = read_file(proc_ + "/meminfo");
    return text ? parse_meminfo(*text) : MemoryFigures{};
  }

  std::vector<FilesystemInfo> filesystems() override {
    auto text = read_file(proc_ + "/self/mounts");
    if (!text) return {};
    struct Mount {
      std::string source, target, type;
    };
    std::vector<Mount> mounts;
    for (auto line : lines_of(*text)) {
      const auto f = fields_of(line);
      if (f.size() < 3) continue;
      mounts.push_back({unescape_mount_field(f[0]), unescape_mount_field(f[1]), std::string(f[2])});
    }
    auto listed = list(
        mounts, [](const Mount& m) { return m.type == "zfs"; }, false);
    if (!listed.empty()) return listed;
    return list(
        mounts, [](const Mount&) { return true; }, true);
  }

 private:
  // The mounts `take` accepts, each mount point once; `sized_only` leaves out file systems
  // without blocks (proc, sysfs and their kind), as df does.
  template <class M, class Take>
  static std::vector<FilesystemInfo> list(const std::vector<M>& mounts, Take take, bool sized_only) {
    std::vector<FilesystemInfo> out;
    std::set<std::string> seen;
    for (const auto& m : mounts) {
      if (!take(m) || seen.contains(m.target)) continue;
      struct statvfs sv {};
      if (::statvfs(m.target.c_str(), &sv) != 0) continue;
      if (sized_only && sv.f_blocks == 0) continue;
      seen.insert(m.target);
      const auto unit = static_cast<std::int64_t>(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
      FilesystemInfo fs{.filesystem = m.source, .mounted_on = m.target};
      fs.total = static_cast<std::int64_t>(sv.f_blocks) * unit;
      fs.used = static_cast<std::int64_t>(sv.f_blocks - sv.f_bfree) * unit;
      fs.available = static_cast<std::int64_t>(sv.f_bavail) * unit;
      fs.capacity_pct = percent_of(fs.used, fs.total);
      out.push_back(std::move(fs));
    }
    return out;
  }

  std::string proc_;
  std::string sys_;
};

}  // namespace

double percent_of(std::int64_t used, std::int64_t total) noexcept {
  if (total <= 0) return 0.0;
  return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

std::vector<FilesystemInfo> parse_df_output(std::string_view text) {
  std::vector<FilesystemInfo> out;
  const auto lines = lines_of(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = fields_of(lines[i]);
    if (f.size() < 6) continue;
    FilesystemInfo fs{.filesystem = std::string(f[0]), .mounted_on = std::string(f.back())};
    fs.total = kib_to_bytes(f[1]);
    fs.used = kib_to_bytes(f[2]);
    fs.available = kib_to_bytes(f[3]);
    fs.capacity_pct = percent_of(fs.used, fs.total);
    out.push_back(std::move(fs));
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> parse_cp_time(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (auto piece : fields_of(text))
    if (auto v = read_u64(piece)) out.push_back(*v);
  if (out.size() < 5) return std::nullopt;
  return out;
}

std::int64_t parse_sysctl_i64(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  auto value = core::parse_int<std::int64_t>(text);
  return value ? *value : 0;
}

std::optional<std::vector<std::uint64_t>> parse_proc_stat_cpu(std::string_view text) {
  for (auto line : lines_of(text)) {
    const auto f = fields_of(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal
    std::uint64_t v[8] = {};
    if (f.size() < 9) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
      auto x = read_u64(f[i + 1]);
      if (!x) return std::nullopt;
      v[i] = *x;
    }
    return std::vector<std::uint64_t>{v[0], v[1], v[2] + v[7], v[5] + v[6], v[3] + v[4]};
  }
  return std::nullopt;
}

MemoryFigures parse_meminfo(std::string_view text) {
  std::optional<std::int64_t> total, available;
  for (auto line : lines_of(text)) {
    const auto f = fields_of(line);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") total = kib_to_bytes(f[1]);
    if (f[0] == "MemAvailable:") available = kib_to_bytes(f[1]);
  }
  MemoryFigures m;
  m.total = total.value_or(0);
  if (total && available && *available <= *total) m.used = *total - *available;
  return m;
}

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto code = field.substr(i + 1, 3);
      if (code.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::unique_ptr<HostStats> make_sysctl_host_stats(std::string sysctl, std::string df) {
  return std::make_unique<SysctlHostStats>(std::move(sysctl), std::move(df));
}

std::unique_ptr<HostStats> make_proc_host_stats(std::string proc_root, std::string sys_root) {
  return std::make_unique<ProcHostStats>(std::move(proc_root), std::move(sys_root));
}

std::unique_ptr<HostStats> make_platform_host_stats() {
#ifdef __FreeBSD__
  return make_sysctl_host_stats();
#else
  return make_proc_host_stats();
#endif
}

}  // namespace ndd::platform
