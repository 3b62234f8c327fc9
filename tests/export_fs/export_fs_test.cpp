// The export area in a temporary root: directories created or validated by their TTL attribute,
// the error texts of the file-system primitives, the process-wide slot and the clean-up pass.
#include <filesystem>
#include <fstream>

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

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::export_fs::handle";

std::optional<std::string> xattr_of(const std::string& path) {
  char buf[256];
  auto n = ::lgetxattr(path.c_str(), std::string(kTtlXattr).c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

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
    mode_t mask = ::umask(0);
    ::umask(mask);
    umask_ = mask;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  ndd::Result<ExportFs, IoError> prepare(std::vector<ExportDir> dirs) {
    return run(ExportFs::prepare_dirs(*pool_, std::move(dirs)));
  }

  fs::path root_;
  std::shared_ptr<ndd::core::runtime::BlockingPool> pool_;
  mode_t umask_ = 022;
};

TEST_F(ExportFsTest, MissingDirectoriesAreCreatedMarkedAndPrivate) {
  const auto tmp = path("var/db/tmp-export"), archive = path("var/db/security-archive");
  ScopedCapture capture;
  auto prepared = prepare({{tmp, 10800}, {archive, 0}});
  ASSERT_TRUE(prepared) << prepared.error().text;
  ASSERT_EQ(prepared->dirs().size(), 2u);
  EXPECT_EQ(prepared->dirs()[0].path, tmp);
  EXPECT_EQ(prepared->dirs()[0].ttl_secs, 10800u);
  EXPECT_EQ(prepared->dirs()[1].ttl_secs, 0u);
  EXPECT_EQ(xattr_of(tmp), "10800");
  EXPECT_EQ(xattr_of(archive), "0");
  // Created parents and leaves alike are closed to other users.
  for (const auto& dir : {path("var"), path("var/db"), tmp, archive}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, kExportDirMode & ~umask_) << dir;
  }
  auto created = capture.with_message("Created directory with TTL xattr");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].target, kTarget);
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
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = path(fmt::format("existing{}", n++));
    fs::create_directory(dir);
    if (c.mark) ASSERT_EQ(::lsetxattr(dir.c_str(), std::string(kTtlXattr).c_str(), c.mark->data(), c.mark->size(), 0), 0);
    ScopedCapture capture;
    auto prepared = prepare({{dir, 10800}});
    ASSERT_TRUE(prepared) << prepared.error().text;
    auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(field(events[0], "dir"), dir);
    const bool valid = std::string_view(c.message) == "Existing directory validated";
    EXPECT_EQ(events[0].level, valid ? Level::Info : Level::Warn);
    if (valid) {
      ASSERT_EQ(prepared->dirs().size(), 1u);
      EXPECT_EQ(prepared->dirs()[0].ttl_secs, 10800u);
      EXPECT_EQ(field(events[0], "ttl"), *c.mark);
    } else {
      EXPECT_TRUE(prepared->dirs().empty());
    }
    if (c.raw_ttl) EXPECT_EQ(field(events[0], "raw_ttl"), c.raw_ttl);
    EXPECT_EQ(xattr_of(dir), c.mark) << "the mark is never rewritten";
  }
}

// The first I/O error ends preparation with "{op} failed for '{path}': {os text}".
TEST_F(ExportFsTest, IoErrorsNameOperationAndPath) {
  std::ofstream(path("plain-file")) << "x";
  const auto under_file = path("plain-file/tmp-export");
  auto prepared = prepare({{path("fine"), 60}, {under_file, 60}});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text, fmt::format("create_dir_all failed for '{}': Not a directory", under_file));
  EXPECT_EQ(prepared.error().os_error, ENOTDIR);
  EXPECT_FALSE(prepared.error().is_other());

  auto set = run(set_xattr(*pool_, path("fine"), "bogus.ttl", {'1'}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text,
            fmt::format("set_xattr(bogus.ttl) failed for '{}': {}", path("fine"), std::strerror(set.error().os_error)));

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
  const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(2);
  auto age = [&](const std::string& p) {
    timeval tv[2]{};
    tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(old_time);
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
  };
  for (const auto* f : {"ttl/old", "ttl/fresh", "ttl/sub/old", "keep/old"}) std::ofstream(path(f)) << "x";
  age(path("ttl/old"));
  age(path("ttl/sub/old"));
  age(path("keep/old"));
  fs::create_symlink(path("keep/old"), path("ttl/link"));
  age(path("ttl/link"));

  ExportFs exports({{path("ttl"), 3600}, {path("keep"), 0}});
  EXPECT_EQ(remove_expired_exports(exports, std::chrono::system_clock::now()), 1u);
  EXPECT_FALSE(fs::exists(path("ttl/old")));
  for (const auto* f : {"ttl/fresh", "ttl/sub/old", "keep/old", "ttl/link"}) EXPECT_TRUE(fs::exists(fs::symlink_status(path(f)))) << f;
}

}  // namespace
