// The figures of the host the dispatcher runs on (the management VM): CPU tick counters, CPU
// clock, memory and file systems. FreeBSD asks `sysctl -n` and `df`; Linux reads /proc, /sys and
// statvfs. No reading fails: what cannot be read comes back as 0, none or an empty list. Every
// call blocks (files, child processes): callers put it on a blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndd::platform {

// One mounted file system, sizes in bytes.
struct FilesystemInfo {
  std::string filesystem;  // the dataset or device
  std::string mounted_on;
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t available = 0;
  double capacity_pct = 0.0;  // used / total * 100; 0 when total is not positive

  friend bool operator==(const FilesystemInfo&, const FilesystemInfo&) = default;
};

struct MemoryFigures {
  std::int64_t total = 0;  // physical memory
  std::int64_t used = 0;   // in use by the system and its programs (FreeBSD: active plus wired pages)

  friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};

class HostStats {
 public:
  virtual ~HostStats() = default;
  // The CPU time counters since boot in FreeBSD's kern.cp_time order: user, nice, system,
  // interrupt, idle (idle at index 4). None when they cannot be read or fewer than five are known.
  virtual std::optional<std::vector<std::uint64_t>> cpu_ticks() = 0;
  // The CPU clock in MHz; 0 when the system tells none.
  virtual std::int64_t cpu_frequency_mhz() = 0;
  virtual MemoryFigures memory() = 0;
  // The ZFS file systems, in the order the system lists them; when there is none, every file
  // system with a size; empty when nothing can be listed.
  virtual std::vector<FilesystemInfo> filesystems() = 0;
};

// used / total * 100, 0.0 when total is not positive.
double percent_of(std::int64_t used, std::int64_t total) noexcept;

// What `df -k` prints: the header line skipped, each line of at least six fields one entry (the
// first field, the size columns 2 to 4 in KiB, the last field as mount point); shorter lines are
// skipped, a size that does not read as a decimal integer counts 0.
std::vector<FilesystemInfo> parse_df_output(std::string_view text);
// What `sysctl -n kern.cp_time` prints: the unsigned decimal counters separated by white space
// (other pieces skipped); none when fewer than five remain.
std::optional<std::vector<std::uint64_t>> parse_cp_time(std::string_view text);
// What `sysctl -n <name>` prints, trimmed, as a signed decimal integer ("+" allowed); 0 otherwise.
std::int64_t parse_sysctl_i64(std::string_view text) noexcept;

// Linux: the "cpu" line of /proc/stat rewritten to kern.cp_time's order (user, nice, system and
// steal, irq and softirq, idle and iowait); none without a full line.
std::optional<std::vector<std::uint64_t>> parse_proc_stat_cpu(std::string_view text);
// Linux: MemTotal, and MemTotal minus MemAvailable as the part in use, from /proc/meminfo (KiB).
MemoryFigures parse_meminfo(std::string_view text);
// Linux: a mount point of /proc/self/mounts with its octal escapes (\040 for a blank) undone.
std::string unescape_mount_field(std::string_view field);

// FreeBSD: `sysctl -n <name>` and `df`, run without a shell (names looked up through PATH).
std::unique_ptr<HostStats> make_sysctl_host_stats(std::string sysctl = "sysctl", std::string df = "df");
// Linux: files below `proc_root` (stat, meminfo, self/mounts, cpuinfo) and `sys_root`
// (devices/system/cpu/cpu0/cpufreq/scaling_cur_freq), statvfs of the mount points.
std::unique_ptr<HostStats> make_proc_host_stats(std::string proc_root = "/proc", std::string sys_root = "/sys");
// The one of the two this platform has.
std::unique_ptr<HostStats> make_platform_host_stats();

}  // namespace ndd::platform
