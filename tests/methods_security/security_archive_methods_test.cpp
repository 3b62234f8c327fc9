// security-event-archive-list and security-event-archive-export end to end through the router,
// against a real archive directory.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/evp.h>

#include "security_methods_fixture.hpp"
#include "support/env.hpp"

namespace methods_security_test {
namespace {

namespace fs = std::filesystem;

// Builds the digest in the form the tests both store in the checksum attribute and expect in the
// reply: "sha256:" and then 64 lower-case hex digits, 71 characters in all. The case of the digits
// matters, because a recorded digest in upper case is expected to fail the comparison.
std::string sha256_text(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  // EVP_Digest sets len to 32 for SHA-256, so the unused rest of the larger buffer is not read.
  // Each byte gives two digits, high half first: 0xa7 becomes "a7".
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

class ArchiveMethods : public SecurityMethods {
 protected:
  // Points the handlers at a directory of this test's own through the settings row, since the
  // requests themselves carry no directory.
  void SetUp() override {
    SecurityMethods::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be tested here before the database is used.
    if (HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("seclog_archives");
    fs::create_directories(dir_);
    // Emptying the table leaves the row inserted next as the only setting, so no earlier archive
    // path can be read or collide with it.
    sql("DELETE FROM security.archive_settings");
    sql("INSERT INTO security.archive_settings (key, value) VALUES ('security_log_archive_path', '" + dir_.string() +
        "')");
  }
  // Runs even when SetUp gave up early; dir_ is then empty and nothing is removed. The error_code
  // form keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the file has its full size
    // before the caller sets attributes or the handler reads it.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // The value is stored by length, without a terminating zero. A failed assertion leaves only this
  // helper, but still marks the test as failed.
  static void attr(const fs::path& path, const char* name, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path;
  }
  // Whole seconds, the unit of archived_at. Setting an extended attribute afterwards does not move
  // this time.
  static std::int64_t mtime(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
  }

  fs::path dir_;
};

// The expected order follows the file names downwards, not the order of writing: b is written
// after c and d, yet is listed below both.
TEST_F(ArchiveMethods, ListShowsFinishedAndUnfinishedArchivesNewestFirst) {
  const auto a = write("security_log_a.csv.gz", "aaaa");
  attr(a, "user.x.file-feature.checksum", "sha256:abc");
  // The count is read as a signed whole number: "+5" gives 5 and "-5" gives -5, while "5x" gives
  // null instead of the leading 5.
  attr(a, "user.x.file-feature.records_count", "+5");
  const auto c = write("security_log_c.csv.gz", "cc");
  attr(c, "user.x.file-feature.records_count", "5x");
  const auto d = write("security_log_d.csv.gz", "");
  attr(d, "user.x.file-feature.records_count", "-5");
  write("security_log_b.csv.tmp", "bbb");
  // Both ".csv.tmp" and ".csv.gz.tmp" are reported under the final ".csv.gz" name. That is why d
  // appears twice, the finished file first and the unfinished one, with its own size 6, after it.
  write("security_log_d.csv.gz.tmp", "dddddd");
  // Each of these names misses either the "security_log_" prefix or the full ".csv.gz" ending, so
  // none may appear in the list.
  for (const char* other : {"report.csv.gz", "security_log_x.csv", "security_log_x.gz"}) write(other, "x");

  const json expected = json::parse(R"([
    {"archived_at": )" + std::to_string(mtime(d)) + R"(, "completed": true, "filename": "security_log_d.csv.gz",
     "records": -5, "sha256": null, "size": 0},
    {"archived_at": null, "completed": false, "filename": "security_log_d.csv.gz", "records": null, "sha256": null,
     "size": 6},
    {"archived_at": )" + std::to_string(mtime(c)) + R"(, "completed": true, "filename": "security_log_c.csv.gz",
     "records": null, "sha256": null, "size": 2},
    {"archived_at": null, "completed": false, "filename": "security_log_b.csv.gz", "records": null, "sha256": null,
     "size": 3},
    {"archived_at": )" + std::to_string(mtime(a)) + R"(, "completed": true, "filename": "security_log_a.csv.gz",
     "records": 5, "sha256": "sha256:abc", "size": 4}
  ])");
  for (const auto& p : {std::optional<json>(), std::optional<json>(json::object()), std::optional<json>(json::array())})
    EXPECT_EQ(data(call("security-event-archive-list", p)), expected);

  // A directory that cannot be read is an empty list, not an error.
  sql("UPDATE security.archive_settings SET value = '/nonexistent/archives' WHERE key = 'security_log_archive_path'");
  EXPECT_EQ(data(call("security-event-archive-list")), json::array());
}

// The regular archives all hold the same ten bytes, so only the name, the recorded checksum or a
// marker beside the file can change the answer. The bytes are not real gzip data, and the export
// still serves them.
TEST_F(ArchiveMethods, ExportVerifiesTheArchiveItServes) {
  const std::string content = "gzip bytes";
  const auto good = write("security_log_good.csv.gz", content);
  attr(good, "user.x.file-feature.checksum", sha256_text(content));
  write("security_log_plain.csv.gz", content);  // no recorded checksum
  const auto upper = write("security_log_upper.csv.gz", content);
  std::string upper_sum = sha256_text(content);
  // The first 7 characters are the "sha256:" prefix and stay as they are, so the stored value
  // differs from the computed one in letter case alone.
  std::transform(upper_sum.begin() + 7, upper_sum.end(), upper_sum.begin() + 7, ::toupper);
  attr(upper, "user.x.file-feature.checksum", upper_sum);
  write("security_log_busy.csv.gz", content);
  // The marker is empty: its presence beside a complete archive is enough to refuse the export.
  write("security_log_busy.csv.tmp", "");
  write("security_log_busy2.csv.gz", content);
  write("security_log_busy2.csv.gz.tmp", "");
  // Not archives, whatever they are called: a link out of the directory, a directory, a FIFO.
  const auto outside = fs::temp_directory_path() / nivaro_test::unique_name("secret");
  std::ofstream(outside) << "secret";
  // The link, like the directory and the FIFO, has a valid archive name, so the refusal has to
  // come from the file type. Opening a FIFO for reading with no writer would normally block.
  fs::create_symlink(outside, dir_ / "security_log_link.csv.gz");
  fs::create_directory(dir_ / "security_log_dir.csv.gz");
  ASSERT_EQ(::mkfifo((dir_ / "security_log_fifo.csv.gz").c_str(), 0600), 0);
  write("notes.txt", content);

  for (const char* name : {"security_log_good.csv.gz", "security_log_plain.csv.gz"}) {
    SCOPED_TRACE(name);
    // The unknown key "other" is ignored, and the checksum is returned even for the archive that
    // has none recorded.
    const json reply = data(call("security-event-archive-export", json{{"filename", name}, {"other", 1}}));
    EXPECT_EQ(reply, (json{{"auto_delete", false},
                           {"checksum", sha256_text(content)},
                           {"content_type", "application/gzip"},
                           {"file_path", (dir_ / name).string()},
                           {"file_size", content.size()},
                           {"filename", name}}));
  }
  EXPECT_TRUE(data(call("security-event-archive-export", json::array({"security_log_good.csv.gz"}))).is_object());

  // One character more than the longest name allowed, 128.
  const std::string long_name(129, 'a');
  const struct {
    const char* name;
    std::optional<json> params;
    int code;
    std::string message;
  } cases[] = {
      {"upper-case digest", json{{"filename", "security_log_upper.csv.gz"}}, -24004,
       "Archive integrity violation: SHA-256 mismatch"},
      {"csv.tmp marker", json{{"filename", "security_log_busy.csv.gz"}}, -24008,
       "Archive not ready: still being created"},
      {"csv.gz.tmp marker", json{{"filename", "security_log_busy2.csv.gz"}}, -24008,
       "Archive not ready: still being created"},
      {"missing", json{{"filename", "security_log_none.csv.gz"}}, -24003, "Archive not found"},
      {"symbolic link", json{{"filename", "security_log_link.csv.gz"}}, -24003, "Archive not found"},
      {"directory", json{{"filename", "security_log_dir.csv.gz"}}, -24003, "Archive not found"},
      {"fifo", json{{"filename", "security_log_fifo.csv.gz"}}, -24003, "Archive not found"},
      {"not an archive name", json{{"filename", "notes.txt"}}, -24003, "Archive not found"},
      {"absolute path", json{{"filename", outside.string()}}, -24003, "Archive not found"},
      {"sub-path", json{{"filename", "x/security_log_good.csv.gz"}}, -24003, "Archive not found"},
      {"two dots", json{{"filename", "a..b.csv.gz"}}, -32602, "filename must not contain '..'"},
      {"empty", json{{"filename", ""}}, -32602,
       R"(filename: Validation error: length [{"max": Number(128), "min": Number(1), "value": String("")}])"},
      {"129 characters", json{{"filename", long_name}}, -32602,
       R"(filename: Validation error: length [{"max": Number(128), "min": Number(1), "value": String(")" + long_name +
           R"(")}])"},
      {"missing filename", json::object(), -32602, "missing field `filename`"},
      {"tenant-scoped caller", json{{"filename", "security_log_good.csv.gz"}}, -403, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table has no caller column, so this row is picked by its label. It names an archive that
    // the global caller can export, which leaves the caller's scope as the only ground for
    // refusal.
    const auto uid = std::string(c.name) == "tenant-scoped caller" ? kScoped : kGlobal;
    const auto [code, message] = refusal("security-event-archive-export", c.params, uid);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  // This file lies beside dir_, not in it, and remove_all deletes the link without following it,
  // so TearDown would leave it behind.
  fs::remove(outside);
}

TEST_F(ArchiveMethods, ListRefusals) {
  EXPECT_EQ(refusal("security-event-archive-list", std::nullopt, kScoped), (std::pair<int, std::string>{-403, "Access denied"}));
  EXPECT_EQ(refusal("security-event-archive-list", std::nullopt, kNobody).first, -403);
  // An empty array is accepted as no parameters, but an element in it is refused.
  EXPECT_EQ(refusal("security-event-archive-list", json::array({1})).first, -32602);
  EXPECT_EQ(refusal("security-event-archive-list", json("x")).first, -32602);
  // Hiding the table makes the settings query itself fail, which is an error, unlike an unreadable
  // directory. The name is restored before the checks.
  sql("ALTER TABLE security.archive_settings RENAME TO hidden_archive_settings");
  const auto [code, message] = refusal("security-event-archive-list", std::nullopt);
  sql("ALTER TABLE security.hidden_archive_settings RENAME TO archive_settings");
  EXPECT_EQ(code, -24000);
  EXPECT_TRUE(message.starts_with("Security log DB error: ")) << message;
}

}  // namespace
}  // namespace methods_security_test
