// The host's statistics: the readers of what sysctl, df and /proc print, the FreeBSD reading
// through stand-in sysctl and df programs, and the Linux reading from a /proc of the test's own
// (and once from the real one).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/host_stats.hpp"
#include "support/env.hpp"

namespace platform_test {
namespace {

using namespace ndd::platform;
namespace fs = std::filesystem;

// The rows cover a CRLF line, a row of five fields ("short"), a mount point with a blank, an
// overflowing size, a size of 0 and a last line with no line end. Sizes come in 1-KiB blocks and
// leave as bytes: 100 blocks become 102400.
TEST(HostStatsReaders, DfListing) {
  const auto listed = parse_df_output(
      "Filesystem 1024-blocks Used Avail Capacity Mounted on\r\n"
      "zroot/ROOT/default 100 25 75 25% /\r\n"
      "short 1 2 3 4%\n"
      "tank/my data x 10 y 0% /mnt/my data\n"
      "huge 9223372036854775807 0 0 0% /h\n"
      "nosize 0 0 0 0% /z");
  // The header and the five-field row are dropped, so four of the six lines remain. The assertion
  // stops the test here because the lines below index up to 3.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], (FilesystemInfo{"zroot/ROOT/default", "/", 102400, 25600, 76800, 25.0}));
  // A name with a blank shifts the columns: the fields are read where they stand, a size that
  // does not read counts 0, the mount point is the last field.
  EXPECT_EQ(listed[1], (FilesystemInfo{"tank/my", "data", 0, 0, 10240, 0.0}));
  // 9223372036854775807 still fits a signed 64-bit number; it is the multiplication by 1024 that
  // does not.
  EXPECT_EQ(listed[2].total, 0) << "a size whose bytes overflow counts 0";
  // A file system of size 0 is still listed by the parser, and the missing final line end does not
  // lose the row.
  EXPECT_EQ(listed[3].capacity_pct, 0.0);
  EXPECT_TRUE(parse_df_output("Filesystem 1024-blocks Used Avail Capacity Mounted on\n").empty());
  EXPECT_TRUE(parse_df_output("").empty());
}

TEST(HostStatsReaders, CountersAndNumbers) {
  // Five counters are the minimum.
  EXPECT_EQ(parse_cp_time("1 2 3 4 5\n"), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Words that are not unsigned numbers ("x", "-1") are skipped and do not end the reading, and
  // counters beyond the fifth are kept.
  EXPECT_EQ(parse_cp_time(" 10 x 20 30 -1 40 50 60"), (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(parse_cp_time("1 2 3 4"), std::nullopt);
  EXPECT_EQ(parse_cp_time(""), std::nullopt);

  // Surrounding blanks and the line end are accepted, but the rest must be one whole number: "12
  // MHz" gives 0, not 12. Overflow and empty text give 0 as well, so a caller cannot tell a failed
  // reading from a real 0.
  EXPECT_EQ(parse_sysctl_i64(" 2400000000\n"), 2400000000);
  EXPECT_EQ(parse_sysctl_i64("+7"), 7);
  EXPECT_EQ(parse_sysctl_i64("-7"), -7);
  EXPECT_EQ(parse_sysctl_i64("12 MHz"), 0);
  EXPECT_EQ(parse_sysctl_i64("99999999999999999999"), 0);
  EXPECT_EQ(parse_sysctl_i64(""), 0);

  // user nice system idle iowait irq softirq steal: idle and iowait become the idle counter.
  EXPECT_EQ(parse_proc_stat_cpu("cpu  10 1 20 300 4 5 6 7 0 0\ncpu0 1 1 1 1 1 1 1 1\n"),
            (std::vector<std::uint64_t>{10, 1, 27, 11, 304}));
  // Too few counters, or a first word other than "cpu", give no value at all rather than a partly
  // filled list.
  EXPECT_EQ(parse_proc_stat_cpu("cpu 1 2 3\n"), std::nullopt);
  EXPECT_EQ(parse_proc_stat_cpu("intr 1 2 3 4 5 6 7 8 9\n"), std::nullopt);

  // Used memory is the total less MemAvailable: 16000 - 4000 = 12000 KiB. MemFree is in the input
  // to show that it plays no part.
  EXPECT_EQ(parse_meminfo("MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable:    4000 kB\n"),
            (MemoryFigures{16000 * 1024, 12000 * 1024}));
  // Without MemAvailable the used figure stays 0; it does not become the whole total.
  EXPECT_EQ(parse_meminfo("MemTotal: 16 kB\n"), (MemoryFigures{16 * 1024, 0}));
  EXPECT_EQ(parse_meminfo(""), MemoryFigures{});

  // Only the three-digit octal escape is decoded, here \040 to a blank. The doubled backslash
  // stays doubled and the two-digit \01 stays as written.
  EXPECT_EQ(unescape_mount_field(R"(/mnt/my\040data\\x\01)"), "/mnt/my data\\\\x\\01");
}

// sysctl and df played by shell scripts that answer from files of the test's own.
class SysctlStandIn : public ::testing::Test {
 protected:
  // Only the programs and the empty values folder exist at first, so every query fails until a
  // test writes the file that answers it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("host_stats");
    fs::create_directories(dir_ / "values");
    // Answers only "-n name", with the content of the file of that name; a missing file exits 1
    // like an unknown sysctl. The file is read on each run, so a test can change a value between
    // two calls.
    write_program("sysctl", "#!/bin/sh\n[ \"$1\" = -n ] || exit 2\nf='" + (dir_ / "values").string() +
                                "'/\"$2\"\n[ -f \"$f\" ] || exit 1\ncat \"$f\"\n");
    // The arguments are logged before anything can fail, so df_args() also shows the runs that
    // exit with an error. "-k -t zfs" is answered from the file zfs, "-k" from the file all, and
    // other arguments exit 3.
    write_program("df", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "df_args").string() + "'\ncase \"$*\" in\n" +
                            "  '-k -t zfs') f=zfs ;;\n  '-k') f=all ;;\n  *) exit 3 ;;\nesac\n" + "[ -f '" +
                            dir_.string() + "'/$f ] || exit 1\ncat '" + dir_.string() + "'/$f\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_program(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // before it is made executable.
    std::ofstream(dir_ / name) << text;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  // Opening the stream truncates the file, so a later call for the same name replaces the earlier
  // value.
  void value(const std::string& name, const std::string& text) { std::ofstream(dir_ / "values" / name) << text; }
  void listing(const std::string& which, const std::string& text) { std::ofstream(dir_ / which) << text; }
  std::unique_ptr<HostStats> stats() {
    return make_sysctl_host_stats((dir_ / "sysctl").string(), (dir_ / "df").string());
  }
  std::string df_args() {
    std::ifstream in(dir_ / "df_args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// dev.cpu.0.freq, in MHz, goes before machdep.tsc_freq, in Hz: 2400000000 / 1000000 = 2400. One
// object serves all steps, so each call must ask the programs again and keep no earlier answer.
TEST_F(SysctlStandIn, CpuFiguresFallBackInOrder) {
  auto s = stats();
  EXPECT_EQ(s->cpu_ticks(), std::nullopt);
  EXPECT_EQ(s->cpu_frequency_mhz(), 0) << "neither source";
  value("machdep.tsc_freq", "2400000000\n");
  EXPECT_EQ(s->cpu_frequency_mhz(), 2400);
  value("dev.cpu.0.freq", "0\n");
  EXPECT_EQ(s->cpu_frequency_mhz(), 2400) << "a clock of 0 is none";
  value("dev.cpu.0.freq", "3100\n");
  EXPECT_EQ(s->cpu_frequency_mhz(), 3100);
  // Four counters are one short, so there are no ticks even though the sysctl itself succeeded.
  value("kern.cp_time", "1 2 3 4\n");
  EXPECT_EQ(s->cpu_ticks(), std::nullopt);
  value("kern.cp_time", "100 0 50 5 845\n");
  EXPECT_EQ(s->cpu_ticks(), (std::vector<std::uint64_t>{100, 0, 50, 5, 845}));
}

// Used memory is active plus wired pages, 100 + 50 = 150, times the page size. A missing page size
// or one below 4096, such as 512, counts as 4096; 16384 is taken as it is.
TEST_F(SysctlStandIn, MemoryCountsPagesOfAtLeast4KiB) {
  auto s = stats();
  EXPECT_EQ(s->memory(), MemoryFigures{});
  value("hw.physmem", "1000000\n");
  value("vm.stats.vm.v_active_count", "100\n");
  value("vm.stats.vm.v_wire_count", "50\n");
  EXPECT_EQ(s->memory(), (MemoryFigures{1000000, 150 * 4096})) << "no page size";
  value("hw.pagesize", "512\n");
  EXPECT_EQ(s->memory().used, 150 * 4096);
  value("hw.pagesize", "16384\n");
  EXPECT_EQ(s->memory().used, 150 * 16384);
}

TEST_F(SysctlStandIn, ZfsListingFirstThenEverything) {
  auto s = stats();
  EXPECT_TRUE(s->filesystems().empty()) << "both listings fail";
  listing("all", "Filesystem 1024-blocks Used Avail Capacity Mounted on\n/dev/ada0p2 200 50 150 25% /\n");
  // This df run succeeds but yields no row, which must lead to the full listing just as a failed
  // run does.
  listing("zfs", "Filesystem 1024-blocks Used Avail Capacity Mounted on\n");
  auto listed = s->filesystems();
  ASSERT_EQ(listed.size(), 1u) << "a ZFS listing of a header only falls back";
  EXPECT_EQ(listed[0].filesystem, "/dev/ada0p2");
  // With one ZFS row the full listing is not asked for. The log therefore ends with a single "-k
  // -t zfs", after two pairs from the first two calls.
  listing("zfs", "Filesystem 1024-blocks Used Avail Capacity Mounted on\nzroot 100 25 75 25% /zroot\n");
  listed = s->filesystems();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (FilesystemInfo{"zroot", "/zroot", 102400, 25600, 76800, 25.0}));
  // Both listings in 1-KiB blocks.
  EXPECT_EQ(df_args(), "-k -t zfs\n-k\n-k -t zfs\n-k\n-k -t zfs\n");
}

// A /proc of the test's own; its mounts name real directories, read with statvfs.
TEST(ProcHostStats, ReadsTheFilesBelowItsRoots) {
  const fs::path root = fs::temp_directory_path() / nivaro_test::unique_name("proc");
  fs::create_directories(root / "proc" / "self");
  fs::create_directories(root / "sys" / "devices/system/cpu/cpu0/cpufreq");
  fs::create_directories(root / "mnt" / "my data");
  auto put = [&](const fs::path& p, const std::string& text) { std::ofstream(root / p) << text; };
  // Made before any file exists and used to the end, so every figure has to be read afresh on each
  // call.
  auto stats = make_proc_host_stats((root / "proc").string(), (root / "sys").string());

  EXPECT_EQ(stats->cpu_ticks(), std::nullopt);
  EXPECT_EQ(stats->cpu_frequency_mhz(), 0);
  EXPECT_EQ(stats->memory(), MemoryFigures{});
  EXPECT_TRUE(stats->filesystems().empty());

  put("proc/stat", "cpu  10 1 20 300 4 5 6 7 0 0\n");
  // 27 is system 20 plus steal 7, 11 is irq 5 plus softirq 6, and 304 is idle 300 plus iowait 4.
  EXPECT_EQ(stats->cpu_ticks(), (std::vector<std::uint64_t>{10, 1, 27, 11, 304}));
  put("proc/cpuinfo", "processor : 0\ncpu MHz\t\t: 2399.998\n");
  // The fraction is cut off, not rounded: 2399.998 gives 2399.
  EXPECT_EQ(stats->cpu_frequency_mhz(), 2399);
  // This file holds kHz, 3100000 / 1000 = 3100, and wins over the cpuinfo line that is still
  // there.
  put("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3100000\n");
  EXPECT_EQ(stats->cpu_frequency_mhz(), 3100);
  put("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  EXPECT_EQ(stats->memory(), (MemoryFigures{2048 * 1024, 1024 * 1024}));

  const std::string dir = (root / "mnt").string();
  // Only "tmp" survives: /proc has no size, /no/such/place cannot be read, and "again" repeats a
  // mount point already listed. The \040 must be decoded first, or the folder with the blank would
  // not be found.
  put("proc/self/mounts",
      "proc /proc proc rw 0 0\n"
      "tmp " +
          dir +
          "/my\\040data ext4 rw 0 0\n"
          "gone /no/such/place ext4 rw 0 0\n"
          "again " +
          dir + "/my\\040data ext4 rw 0 0\n");
  auto listed = stats->filesystems();
  ASSERT_EQ(listed.size(), 1u) << "no ZFS: every sized file system, each mount point once";
  EXPECT_EQ(listed[0].filesystem, "tmp");
  EXPECT_EQ(listed[0].mounted_on, dir + "/my data");
  // The sizes are those of the disk that holds the temporary folder, so only their relations can
  // be checked.
  EXPECT_GT(listed[0].total, 0);
  EXPECT_GE(listed[0].total, listed[0].used);
  // The type column alone makes a row ZFS; the folder below it can be on another file system. One
  // such row is enough to drop the ext4 one.
  put("proc/self/mounts", "tmp " + dir +
                              " ext4 rw 0 0\n"
                              "zroot/data " +
                              dir + "/my\\040data zfs rw 0 0\n");
  listed = stats->filesystems();
  ASSERT_EQ(listed.size(), 1u) << "the ZFS ones alone";
  EXPECT_EQ(listed[0].filesystem, "zroot/data");
  fs::remove_all(root);
}

// The figures differ from machine to machine, so the test checks their presence, the five tick
// counters and that used memory does not exceed the total.
TEST(ProcHostStats, TheRealProcGivesFigures) {
  auto stats = make_platform_host_stats();
  auto ticks = stats->cpu_ticks();
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->size(), 5u);
  const auto memory = stats->memory();
  EXPECT_GT(memory.total, 0);
  EXPECT_GT(memory.used, 0);
  EXPECT_LE(memory.used, memory.total);
  EXPECT_FALSE(stats->filesystems().empty());
}

}  // namespace
}  // namespace platform_test
