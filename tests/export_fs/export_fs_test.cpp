// The export area in a temporary root: directories created or validated by their TTL attribute,
// the error texts of the file-system primitives, the process-wide slot and the clean-up pass.
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "export_fs/cleanup.hpp"
#include "export_fs/handle.hpp"
#include "export_fs/ops.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

using nivaro_test::run;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ndd::export_fs;
using nivaro_observability::Level;
using nivaro_observability::testing::CapturedEvent;
using nivaro_observability::testing::ScopedCapture;

// Tests drive the export operations inside a root directory that the fixture makes for each of
// them, then judge the outcome from outside: by the returned value, the captured log events, and
// the modes, extended attributes and entries found on disk. Coroutine operations run to their end
// through run() on the fixture's blocking pool, while the clean-up pass is a plain call. That pass
// takes the current time as an argument and the tests set file times by hand, so nothing has to
// wait for a file to grow old.
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::export_fs::handle";

// Reads the mark with system calls rather than through get_xattr, so the check does not depend on
// the code under test. An empty value gives an engaged, empty string, which stays distinct from
// nullopt for an absent attribute; the "empty" and "missing" cases below need that difference.
std::optional<std::string> xattr_of(const std::string& path) {
  char buf[256];
  // The l-variant looks at a symbolic link itself. A value over 256 bytes makes the call fail with
  // ERANGE and so reads as absent, like any other failure.
  auto n = ::lgetxattr(path.c_str(), std::string(kTtlXattr).c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Renders whatever type the field's variant holds as text, so numbers and strings compare alike: a
// numeric 4 becomes "4". A missing field gives "<absent>", which makes the comparison fail with a
// readable message instead of throwing.
std::string field(const CapturedEvent& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name != name) continue;
    return std::visit([](const auto& v) { return fmt::format("{}", v); }, f.value);
  }
  return "<absent>";
}

class ExportFsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / nivaro_test::unique_name("export_fs");
    fs::create_directories(root_);
    pool_ = ndd::core::runtime::make_blocking_pool(2);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread between the two calls would be made
    // without a mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    umask_ = mask;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  // Blocks until the coroutine has finished, so a caller can inspect the disk and the log straight
  // after it returns.
  ndd::Result<ExportFs, IoError> prepare(std::vector<ExportDir> dirs) {
    return run(ExportFs::prepare_dirs(*pool_, std::move(dirs)));
  }

  fs::path root_;
  std::shared_ptr<ndd::core::runtime::BlockingPool> pool_;
  // Only a starting value; SetUp replaces it with the mask of the running process.
  mode_t umask_ = 022;
};

TEST_F(ExportFsTest, MissingDirectoriesAreCreatedMarkedAndPrivate) {
  // Neither var nor var/db exists yet, so preparation has to build the whole chain for the first
  // entry and finds the parents in place for the second.
  const auto tmp = path("var/db/tmp-export"), archive = path("var/db/security-archive");
  ScopedCapture capture;
  auto prepared = prepare({{tmp, 10800}, {archive, 0}});
  ASSERT_TRUE(prepared) << prepared.error().text;
  ASSERT_EQ(prepared->dirs().size(), 2u);
  EXPECT_EQ(prepared->dirs()[0].path, tmp);
  EXPECT_EQ(prepared->dirs()[0].ttl_secs, 10800u);
  EXPECT_EQ(prepared->dirs()[1].ttl_secs, 0u);
  // The mark is the TTL as decimal text, without a terminating null: five bytes for "10800". A TTL
  // of 0 is written out as "0" as well, not left unmarked.
  EXPECT_EQ(xattr_of(tmp), "10800");
  EXPECT_EQ(xattr_of(archive), "0");
  // Created parents and leaves alike are closed to other users.
  for (const auto& dir : {path("var"), path("var/db"), tmp, archive}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // 07777 drops the file-type bits that st_mode also carries. mkdir clears the umask bits from
    // the requested mode, so the expectation does the same and holds under whatever mask the test
    // is started with.
    EXPECT_EQ(st.st_mode & 07777, kExportDirMode & ~umask_) << dir;
  }
  auto created = capture.with_message("Created directory with TTL xattr");
  // One event for each configured directory, in the order given; the parents made on the way are
  // not reported, otherwise there would be four.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].target, kLogTarget);
  EXPECT_EQ(created[0].level, Level::Info);
  EXPECT_EQ(field(created[0], "dir"), tmp);
  EXPECT_EQ(field(created[0], "ttl"), "10800");
  EXPECT_EQ(field(created[1], "ttl"), "0");

  // A second start finds both marked: validated, not created again.
  capture.clear();
  auto again = prepare({{tmp, 10800}, {archive, 0}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dirs().size(), 2u);
  EXPECT_EQ(capture.with_message("Existing directory validated").size(), 2u);
  EXPECT_TRUE(capture.with_message("Created directory with TTL xattr").empty());
}

// An existing directory counts only with a readable TTL mark; the configured TTL is the one kept.
TEST_F(ExportFsTest, ExistingDirectoryNeedsAValidMark) {
  struct Case {
    const char* name;
    std::optional<std::string> mark;  // none: no attribute
    const char* message;
    const char* raw_ttl;  // for the invalid ones, as logged
  };
  // The edges of the accepted number: one leading plus passes, and 18446744073709551615 is 2^64 -
  // 1, the largest unsigned 64-bit value, so one more overflows. The non-UTF-8 literal is split
  // because "\xff12" would be read as a single hex escape; its bad byte is logged as the
  // replacement character U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"plain", "3600", "Existing directory validated", nullptr},
      {"plus sign", "+7", "Existing directory validated", nullptr},
      {"largest", "18446744073709551615", "Existing directory validated", nullptr},
      {"missing", std::nullopt, "Missing TTL xattr, directory ignored", nullptr},
      {"empty", "", "Invalid TTL xattr, directory ignored", ""},
      {"negative", "-1", "Invalid TTL xattr, directory ignored", "-1"},
      {"trailing blank", "60 ", "Invalid TTL xattr, directory ignored", "60 "},
      {"overflow", "18446744073709551616", "Invalid TTL xattr, directory ignored", "18446744073709551616"},
      {"double sign", "++1", "Invalid TTL xattr, directory ignored", "++1"},
      {"not utf-8", std::string("\xff" "12"), "Invalid TTL xattr, directory ignored", "\xEF\xBF\xBD" "12"},
  };
  // Numbers the directories so that no case finds the mark left by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = path(fmt::format("existing{}", n++));
    fs::create_directory(dir);
    // The size is passed without a terminating null, so the empty mark really has length 0. Flags
    // of 0 let the call create the attribute or replace it.
    if (c.mark) ASSERT_EQ(::lsetxattr(dir.c_str(), std::string(kTtlXattr).c_str(), c.mark->data(), c.mark->size(), 0), 0);
    ScopedCapture capture;
    auto prepared = prepare({{dir, 10800}});
    ASSERT_TRUE(prepared) << prepared.error().text;
    auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kLogTarget);
    EXPECT_EQ(field(events[0], "dir"), dir);
    const bool valid = std::string_view(c.message) == "Existing directory validated";
    EXPECT_EQ(events[0].level, valid ? Level::Info : Level::Warn);
    if (valid) {
      ASSERT_EQ(prepared->dirs().size(), 1u);
      // The result carries the configured 10800 even where the mark says otherwise, as with "3600"
      // in the first case. The log, by contrast, shows the mark as stored: "+7" stays "+7" and is
      // not turned into 7.
      EXPECT_EQ(prepared->dirs()[0].ttl_secs, 10800u);
      EXPECT_EQ(field(events[0], "ttl"), *c.mark);
    } else {
      EXPECT_TRUE(prepared->dirs().empty());
    }
    if (c.raw_ttl) EXPECT_EQ(field(events[0], "raw_ttl"), c.raw_ttl);
    // Compares two optionals, so the "missing" case also proves that no mark was added to the
    // ignored directory.
    EXPECT_EQ(xattr_of(dir), c.mark) << "the mark is never rewritten";
  }
}

// The first I/O error ends preparation with "{op} failed for '{path}': {os text}".
TEST_F(ExportFsTest, IoErrorsNameOperationAndPath) {
  // A regular file where a parent directory is needed makes the creation below it fail with
  // ENOTDIR.
  std::ofstream(path("plain-file")) << "x";
  const auto under_file = path("plain-file/tmp-export");
  // The order matters: "fine" is handled before the failing entry, so it already exists for the
  // attribute calls further down.
  auto prepared = prepare({{path("fine"), 60}, {under_file, 60}});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text, fmt::format("create_dir_all failed for '{}': Not a directory", under_file));
  EXPECT_EQ(prepared.error().os_error, ENOTDIR);
  EXPECT_FALSE(prepared.error().is_other());

  // The name lacks a namespace prefix such as "user.", which Linux refuses. The expected text is
  // built from the reported errno, so the test does not fix which error a file system picks.
  auto set = run(set_xattr(*pool_, path("fine"), "bogus.ttl", {'1'}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text,
            fmt::format("set_xattr(bogus.ttl) failed for '{}': {}", path("fine"), std::strerror(set.error().os_error)));

  // A path that does not exist is an error. An attribute that does not exist on an existing path
  // is not: the call on "fine/" below succeeds with an empty optional.
  auto get = run(get_xattr(*pool_, path("gone"), std::string(kTtlXattr)));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text, fmt::format("get_xattr({}) failed for '{}': No such file or directory", kTtlXattr,
                                          path("gone")));

  // Existing directories succeed; a symbolic link is marked itself, not its target.
  EXPECT_TRUE(run(create_dir_all(*pool_, path("fine"))));
  auto absent = run(get_xattr(*pool_, path("fine/"), "user.x.other"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(ExportFsTest, CleanupRemovesOnlyExpiredFiles) {
  fs::create_directory(path("ttl"));
  fs::create_directory(path("keep"));
  fs::create_directory(path("ttl/sub"));
  // Two hours is past the 3600 seconds of "ttl", so age alone would condemn each file given this
  // time.
  const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(2);
  auto age = [&](const std::string& p) {
    timeval tv[2]{};
    tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(old_time);
    // lutimes changes the link's own times; utimes would follow it and age the target instead.
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
  };
  for (const auto* f : {"ttl/old", "ttl/fresh", "ttl/sub/old", "keep/old"}) std::ofstream(path(f)) << "x";
  age(path("ttl/old"));
  age(path("ttl/sub/old"));
  age(path("keep/old"));
  fs::create_symlink(path("keep/old"), path("ttl/link"));
  age(path("ttl/link"));

  ExportFs exports({{path("ttl"), 3600}, {path("keep"), 0}});
  // Only ttl/old goes. ttl/fresh is too young, ttl/sub/old lies in a sub-directory the pass does
  // not enter, keep has a TTL of 0 and its file no expiry attribute, and ttl/link is a symbolic
  // link.
  EXPECT_EQ(remove_expired_exports(exports, std::chrono::system_clock::now()), 1u);
  EXPECT_FALSE(fs::exists(path("ttl/old")));
  for (const auto* f : {"ttl/fresh", "ttl/sub/old", "keep/old", "ttl/link"}) EXPECT_TRUE(fs::exists(fs::symlink_status(path(f)))) << f;
}

std::optional<std::string> attr(const std::string& path, const std::string& name) {
  char buf[256];
  auto n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// A file that cannot be opened also reads as an empty string, so a comparison with "" alone would
// not prove that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ExportFsTest, WriteExportLeavesOneFileWithItsAttributes) {
  const auto dir = path("area/tmp-export");
  fs::create_directories(dir);
  // The directory is chosen by the last component of its path, and the trailing slash must neither
  // hide that name nor double up in the result: the written path below has a single slash. The
  // first entry shows that the choice goes by name and not by position.
  ExportFs exports({{path("area/other"), 0}, {dir + "/", 10800}});
  ScopedCapture capture;
  auto written = run(exports.write_export(*pool_, "tmp-export", "report", "csv", "a,b\n", std::nullopt, true));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->path, dir + "/report.csv");
  EXPECT_EQ(written->size, 4u);
  EXPECT_EQ(written->checksum, "sha256:5be08c9684a1d25efcee09318204824278b08bbfb4aef973ffefd0b9d7478313");
  EXPECT_EQ(slurp(written->path), "a,b\n");
  // The attribute holds the same text that the caller gets back, algorithm prefix included.
  EXPECT_EQ(attr(written->path, std::string(kChecksumXattr)), written->checksum);
  EXPECT_EQ(attr(written->path, std::string(kAutoDeleteXattr)), "1");
  // Without an expiry time the attribute is left out altogether rather than written as 0 or as an
  // empty value.
  EXPECT_EQ(attr(written->path, std::string(kExpiredTsXattr)), std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat(written->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Counts all entries of the directory: a temporary file left beside report.csv would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no .tmp left";
  auto created = capture.with_message("File created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(field(created[0], "path"), written->path);
  EXPECT_EQ(field(created[0], "size"), "4");

  // Empty content, an expiry time and no auto-delete.
  auto empty = run(exports.write_export(*pool_, "tmp-export", "empty", "json", "", -5, false));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->checksum, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(attr(empty->path, std::string(kAutoDeleteXattr)), "0");
  // The time is stored as signed text, even for a moment before the epoch.
  EXPECT_EQ(attr(empty->path, std::string(kExpiredTsXattr)), "-5");
}

TEST_F(ExportFsTest, WriteExportNeverWritesThroughALinkOrOutsideItsDirectory) {
  const auto dir = path("tmp-export");
  fs::create_directories(dir);
  ExportFs exports({{dir, 10800}});
  // A link planted under the temporary name: the link is replaced, its target stays untouched.
  std::ofstream(path("victim")) << "keep";
  // write_export fills "<base>.<ext>.tmp" and then renames it to the final name, so this link sits
  // exactly where the temporary file will be made. Opening it without care would overwrite victim.
  fs::create_symlink(path("victim"), dir + "/planted.csv.tmp");
  auto written = run(exports.write_export(*pool_, "tmp-export", "planted", "csv", "new", std::nullopt, true));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(slurp(path("victim")), "keep");
  EXPECT_EQ(slurp(dir + "/planted.csv"), "new");
  EXPECT_FALSE(fs::is_symlink(dir + "/planted.csv"));

  // "tmp" is only the beginning of "tmp-export", so a directory must match by its whole name. The
  // other four have a registered directory but a bad file name: a slash in the base or the
  // extension, or a leading dot, which an empty base also yields (".csv"). The error names the
  // final path, not the temporary one.
  const struct {
    const char* dir;
    const char* base;
    const char* ext;
    std::string text;
  } refused[] = {
      {"security-archive", "x", "csv", "Directory 'security-archive' is not registered"},
      {"tmp", "x", "csv", "Directory 'tmp' is not registered"},
      {"tmp-export", "../escape", "csv", "write_file failed for '" + dir + "/../escape.csv': not a plain file name"},
      {"tmp-export", "", "csv", "write_file failed for '" + dir + "/.csv': not a plain file name"},
      {"tmp-export", ".hidden", "csv", "write_file failed for '" + dir + "/.hidden.csv': not a plain file name"},
      {"tmp-export", "x", "csv/../../y", "write_file failed for '" + dir + "/x.csv/../../y': not a plain file name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto failed = run(exports.write_export(*pool_, c.dir, c.base, c.ext, "x", std::nullopt, true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, c.text);
  }
  // "../escape" under tmp-export would have landed here, in the root.
  EXPECT_FALSE(fs::exists(path("escape.csv")));

  // A failed rename (a directory holds the final name) leaves no temporary file behind.
  fs::create_directories(dir + "/busy.csv/inner");
  auto failed = run(exports.write_export(*pool_, "tmp-export", "busy", "csv", "x", std::nullopt, true));
  ASSERT_FALSE(failed);
  // Only the beginning is compared, because the text after the colon is the operating system's.
  EXPECT_TRUE(failed.error().text.starts_with("rename failed for '" + dir + "/busy.csv.tmp': ")) << failed.error().text;
  EXPECT_FALSE(fs::exists(dir + "/busy.csv.tmp"));
}

// One pass against a fixed `now`: the stale temporary, directory TTL and expiry attribute rules.
TEST_F(ExportFsTest, CleanupRules) {
  const auto ttl_dir = path("tmp-export"), archive = path("security-archive");
  fs::create_directories(ttl_dir);
  fs::create_directories(archive);
  // The same instant sets the file times and is handed to the pass, so cases one second apart stay
  // apart however slowly the test runs.
  const auto now = std::chrono::system_clock::now();
  // Whole seconds, while `now` keeps its fraction. A file with an age of 10800 is thus slightly
  // older than its TTL, yet has to stay: the pass compares whole seconds.
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto set_mtime = [](const std::string& p, std::int64_t secs) {
    timespec times[2]{};
    times[0].tv_sec = times[1].tv_sec = secs;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // Cases come in pairs around each limit: 10801 against 10800 for the TTL, 86401 against 86400
  // (one day) for .tmp files. y.tmp is far older than the TTL of 10800 and still stays, since a
  // .tmp name falls under the one-day rule alone. The expiry attribute counts only in the
  // directory with TTL 0, and only once its second has passed: now_s stays, now_s - 1 goes. "-5"
  // and "100\n" are no usable times, so those files stay.
  const struct {
    const char* name;  // below the root
    std::int64_t age;
    std::optional<std::string> expired_ts;  // the attribute; "now-1" style offsets are filled below
    bool removed;
  } cases[] = {
      {"tmp-export/old", 10801, std::nullopt, true},
      {"tmp-export/exactly-ttl", 10800, std::nullopt, false},
      {"tmp-export/expired-but-young", 60, "100", false},
      {"tmp-export/future", -3600, std::nullopt, false},
      {"tmp-export/x.tmp", 86401, std::nullopt, true},
      {"tmp-export/y.tmp", 86400, std::nullopt, false},
      {"tmp-export/.tmp", 86401, std::nullopt, true},
      {"security-archive/no-attribute", 10000000, std::nullopt, false},
      {"security-archive/at-now", 10, std::to_string(now_s), false},
      {"security-archive/past", 10, std::to_string(now_s - 1), true},
      {"security-archive/plus", 10, "+100", true},
      {"security-archive/negative", 10, "-5", false},
      {"security-archive/newline", 10, "100\n", false},
      {"security-archive/a.csv.tmp", 86401, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto p = path(c.name);
    std::ofstream(p) << "x";
    if (c.expired_ts)
      ASSERT_EQ(::lsetxattr(p.c_str(), std::string(kExpiredTsXattr).c_str(), c.expired_ts->data(),
                            c.expired_ts->size(), 0),
                0);
    // Comes last because writing the content would set the modification time anew.
    set_mtime(p, now_s - c.age);
  }
  // A sub-directory that looks like a stale temporary file cannot be removed: a warning each pass.
  fs::create_directories(path("tmp-export/old.tmp"));
  // 90000 seconds are 25 hours, which tells this entry apart from the 24-hour ones in the log
  // check below. It is set after the directory exists.
  set_mtime(path("tmp-export/old.tmp"), now_s - 90000);
  fs::create_symlink(path("tmp-export/old"), path("tmp-export/link"));
  // Older than the TTL of 10800, so a regular file of this age would be removed.
  set_mtime(path("tmp-export/link"), now_s - 20000);

  ScopedCapture capture;
  ExportFs exports({{ttl_dir, 10800}, {archive, 0}});
  // Three from each directory: old, x.tmp and .tmp, then past, plus and a.csv.tmp. The old.tmp
  // directory does not count, since its removal fails.
  EXPECT_EQ(remove_expired_exports(exports, now), 6u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(path(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(path("tmp-export/link"))) << "a link is never followed or removed";
  auto stale = capture.with_message("Cleanup: removing stale .tmp");
  // The three stale files and the old.tmp directory: the event announces the attempt, so it
  // appears for the failed one too.
  ASSERT_EQ(stale.size(), 4u);
  EXPECT_EQ(stale[0].target, "nivaro_dedezu_dispatcher::export_fs");
  // The age is cut to whole hours: 86401 / 3600 gives 24, and 90000 / 3600 gives 25.
  for (const auto& e : stale) EXPECT_EQ(field(e, "age_hours"), field(e, "path").ends_with("old.tmp") ? "25" : "24");
  EXPECT_EQ(capture.with_message("Cleanup: failed to remove .tmp file").size(), 1u);
  EXPECT_EQ(capture.with_message("Cleanup: TTL expired").size(), 1u);
  EXPECT_EQ(capture.with_message("Cleanup: expired_ts passed").size(), 2u);
  auto complete = capture.with_message("Cleanup tick complete");
  ASSERT_EQ(complete.size(), 2u);
  // The seven files of the table plus the old.tmp directory and the link. There is one completion
  // event for each directory, in the order of the export list.
  EXPECT_EQ(field(complete[0], "scanned"), "9");
  EXPECT_EQ(field(complete[0], "removed"), "3");
  EXPECT_EQ(field(complete[1], "removed"), "3");
}

}  // namespace
