// The archive: finished months leave the table for gzip files with their checksum and count, the
// chain continues from the stored anchor, an interrupted or failed period loses nothing and leaves
// no second file, and the pass skips what it must not touch.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "security_log/security_log.hpp"
#include "db/entities/security/settings.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "platform/xattr.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sec = ndd::security_log;
namespace ent = ndd::db::entities::security;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using seclog_test::at;
using seclog_test::Clock;
using seclog_test::FakeClock;
using seclog_test::LogHarness;
using seclog_test::wait_until;
using namespace std::chrono_literals;

// gzread returns 0 at the end of the data and a negative number on an error, and both end the
// loop. A file that cannot be opened throws, which fails the calling test with the path in the
// message.
std::string gunzip(const fs::path& file) {
  gzFile in = gzopen(file.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

// Binary mode keeps the bytes as they are on disk, which the checksum comparison depends on. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A failed lookup and an absent attribute both become "(none)", so a comparison fails with a
// readable text instead of dereferencing an empty value.
std::string xattr(const fs::path& file, const std::string& name) {
  auto v = ndd::platform::get_xattr(file.string(), name);
  if (!v || !*v) return "(none)";
  return std::string((*v)->begin(), (*v)->end());
}

// The newline that ends the last line adds no empty entry: "a\nb\n" gives "a" and "b", because the
// position then equals the size. The newlines themselves are dropped, so callers add one back
// before they compare.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class Archive : public ::testing::Test {
 protected:
  // The archive directory is only named here, not created, so the pass has to make it itself. The
  // target size of -1 keeps the size condition from holding a pass back; with 1000000000 a small
  // table is left alone.
  void SetUp() override {
    root_ = fs::temp_directory_path() / nivaro_test::unique_name("seclog_archive");
    dir_ = root_ / "security-archive";
    h_ = std::make_unique<LogHarness>("seclog_archive");
    set("security_log_archive_path", dir_.string() + "/");
    set("security_log_archive_target_size", "-1");
  }
  void TearDown() override {
    h_.reset();
    fs::remove_all(root_);
  }

  // An upsert, so a test can replace what SetUp stored. The value goes into the SQL text unescaped
  // and must not contain a single quote.
  void set(const std::string& key, const std::string& value) {
    h_->exec("INSERT INTO security.archive_settings (key, value) VALUES ('" + key + "', '" + value +
             "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  }
  // A failed read and a missing key both come back as nullopt.
  std::optional<std::string> setting(const std::string& key) {
    auto v = run(h_->pool().tx([&](ndd::db::Tx& tx) { return ent::fetch_archive_setting(tx, key); }));
    return v ? *v : std::nullopt;
  }

  // Events written at the clock's times: n per month.
  void write_at(sec::SecurityLog& log, Clock::time_point t, int n) {
    // The clock stays at this time after the call, so a test has to move it on before it runs a
    // pass that should see the month as finished.
    clock_.set(t);
    for (int i = 0; i < n; ++i) {
      sec::SecurityEvent e;
      e.event_type = sec::SecurityEventType::VmStarted;
      e.user_id = i;
      // The comma and the quotes make the CSV writer quote this field, so the line comparison
      // covers escaping as well.
      e.object_name = "name, with \"quotes\"";
      e.details = nlohmann::json{{"i", i}};
      // Each write is awaited before the next starts, so the rows follow the order of the loop.
      // The assertion returns from this helper only, not from the calling test.
      ASSERT_TRUE(run(log.write_security_event_durably(std::move(e))));
    }
  }

  std::vector<fs::path> files(const std::string& suffix = "") {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a missing directory gives an empty list instead of an exception. The
    // default empty suffix matches every name, so files() lists temporary files too.
    for (const auto& entry : fs::directory_iterator(dir_, ec))
      if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path());
    // Directory order is unspecified. Sorting makes the list repeatable, but not chronological,
    // since a varying part of the name comes before the dates.
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock_{at(2024, 1, 10)};
  fs::path root_, dir_;
  std::unique_ptr<LogHarness> h_;
};

// The rows of the three months sit in one list by id: 0 to 2 are January, 3 to 6 February, 7 and 8
// March. The last archived row is therefore before[6], which has to become the anchor.
TEST_F(Archive, FinishedMonthsMoveToFilesAndTheChainGoesOn) {
  auto log = h_->make({.clock = clock_.fn()});
  write_at(*log, at(2024, 1, 10, 8), 3);
  write_at(*log, at(2024, 2, 5, 8), 4);
  // Just past the start of March, so the rows test the month boundary: they must stay in the
  // table.
  write_at(*log, at(2024, 3, 1, 0, 0, 0, 1), 2);
  // Event 1 is a January row and event 8 the first March row, so one acknowledgement has to go and
  // the other has to stay.
  h_->exec("INSERT INTO security.security_event_ack (user_id, event_id) VALUES (7, 1), (7, 8)");
  // Taken before the pass, because the archived rows can no longer be read from the table
  // afterwards.
  const auto before = h_->rows();
  // The pass reports through the event sender, so the writer has to run before it for the
  // system.archive_completed rows to appear.
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));

  clock_.set(at(2024, 3, 10));
  ScopedCapture capture(Level::Info);
  auto pass = run(log->run_archive_iteration());
  ASSERT_TRUE(pass) << pass.error();

  // Both finished months are archived; March, the current month, stays.
  const auto archives = files(".csv.gz");
  ASSERT_EQ(archives.size(), 2u);
  // The sorted order does not tell which month comes first, so either file may be January.
  EXPECT_TRUE(archives[0].filename().string().ends_with("_01_01_2024-01_02_2024.csv.gz") ||
              archives[1].filename().string().ends_with("_01_01_2024-01_02_2024.csv.gz"));
  EXPECT_TRUE(files(".tmp").empty());
  // The mask drops bits such as setgid, which the directory may take over from its parent.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0700));
  for (const auto& file : archives) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    const auto lines = split_lines(gunzip(file));
    const bool january = file.filename().string().ends_with("_01_01_2024-01_02_2024.csv.gz");
    ASSERT_EQ(lines.size(), january ? 4u : 5u);
    EXPECT_EQ(lines[0] + "\n", sec::kArchiveCsvHeader);
    const std::size_t first = january ? 0 : 3;
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(lines[i] + "\n", sec::archive_csv_line(before[first + i - 1])) << "row " << before[first + i - 1].id;
    // The checksum covers the compressed file as stored, not the CSV text inside it.
    EXPECT_EQ(xattr(file, "user.x.file-feature.checksum"), "sha256:" + seclog_test::sha256_hex(read_file(file)));
    EXPECT_EQ(xattr(file, "user.x.file-feature.records_count"), january ? "3" : "4");
  }
  EXPECT_EQ(setting("security_log_chain_anchor_id"), std::to_string(before[6].id));
  EXPECT_EQ(setting("security_log_chain_anchor_hash"), before[6].record_hash);
  // The pending name exists only while a period is under way; one left behind would make the next
  // pass treat that file as unfinished.
  EXPECT_FALSE(setting("security_log_archive_pending"));
  EXPECT_EQ(h_->scalar("SELECT string_agg(event_id::text, ',') FROM security.security_event_ack"), "8")
      << "the acknowledgements go with their events";
  EXPECT_EQ(capture.with_message("archiving period: 2024-01").size(), 1u);
  EXPECT_EQ(capture.with_message("archiving period: 2024-02").size(), 1u);
  // One pass goes on from month to month. It ends with this line once the oldest row left belongs
  // to the clock's month.
  EXPECT_EQ(capture.with_message("archive check: the oldest records are from the current month 2024-03, nothing to archive")
                .size(),
            1u);
  // The writer stores events in the background, so the rows may appear only after the pass has
  // returned.
  ASSERT_TRUE(wait_until([&] { return h_->count("event_type = 'system.archive_completed'") == 2; }));
  // The lowest id is the event of the first archived period. Its 3 records show that January went
  // before February.
  EXPECT_EQ(h_->scalar("SELECT details->>'records' FROM security.security_event_log "
                       "WHERE event_type = 'system.archive_completed' ORDER BY id LIMIT 1"),
            "3");

  // The chain goes on across the anchor: new rows append, and a run verifies what is left.
  write_at(*log, at(2024, 3, 11), 2);
  // The first row left has to link to the hash of the last archived one, since that row itself is
  // gone from the table.
  EXPECT_TRUE(h_->chain_intact(*before[6].record_hash));
  auto started = run(log->start_verification(std::nullopt, std::nullopt));
  // The outer value tells whether the call succeeded, the inner one whether it started a run; both
  // are needed before the id can be read.
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(run(log->wait_for_verification(30s)));
  EXPECT_EQ(h_->scalar("SELECT status FROM security.chain_verification WHERE id = " + std::to_string((*started)->id)), "3");
}

// With every row archived, the next row chains from the anchor and a run still verifies.
TEST_F(Archive, AnEmptiedLogContinuesFromTheAnchor) {
  auto log = h_->make({.clock = clock_.fn()});
  write_at(*log, at(2024, 1, 10), 3);
  clock_.set(at(2024, 2, 20));
  ASSERT_TRUE(run(log->run_archive_iteration()));
  // No writer was started in this test, so the pass adds no event row of its own and the table is
  // really empty.
  EXPECT_EQ(h_->count(), 0);
  write_at(*log, at(2024, 2, 21), 1);
  auto started = run(log->start_verification(std::nullopt, std::nullopt));
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(run(log->wait_for_verification(30s)));
  // One checked record: the three archived rows are not counted, only the one written after them.
  EXPECT_EQ(h_->scalar("SELECT status::text || '/' || checked_records FROM security.chain_verification"), "3/1");
}

// Files of an interrupted pass: those whose rows are still in the table are removed, the one
// whose rows were already deleted gets its final name; each month ends in exactly one file.
TEST_F(Archive, InterruptedPassesLeaveOneFilePerMonth) {
  auto log = h_->make({.clock = clock_.fn()});
  // February's rows are still in the table, so any leftover file for February is a stale copy.
  // January has a file but no rows, which makes that file the only copy.
  write_at(*log, at(2024, 2, 10), 2);
  // The leftovers have to be in place before the pass runs, so the test creates the directory
  // itself.
  fs::create_directories(dir_);
  const auto done = dir_ / "security_log_cafe0001_01_01_2024-01_02_2024.csv.gz";
  // The file on disk has the .tmp suffix while the pending setting holds the final name without
  // it. The pass has to join the two by renaming.
  std::ofstream(done.string() + ".tmp") << "january, rows already deleted";
  set("security_log_archive_pending", done.string());
  // The three dead files stand for February at different stages: compressed temporary, plain
  // temporary and plain CSV. The last two names do not follow the archive's pattern and have to
  // survive.
  for (const char* name : {"security_log_dead0001_01_02_2024-01_03_2024.csv.gz.tmp",
                           "security_log_dead0002_01_02_2024-01_03_2024.csv.tmp",
                           "security_log_dead0003_01_02_2024-01_03_2024.csv", "notes.tmp", "security_log_old.csv.gz"})
    std::ofstream(dir_ / name) << "x";

  clock_.set(at(2024, 3, 2));
  ScopedCapture capture(Level::Warn);
  ASSERT_TRUE(run(log->run_archive_iteration()));
  EXPECT_TRUE(fs::exists(done));
  // The text is not gzip data, so finding it unchanged shows that the file was renamed and not
  // written anew.
  EXPECT_EQ(read_file(done), "january, rows already deleted");
  EXPECT_FALSE(setting("security_log_archive_pending"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "security_log_old.csv.gz"));
  EXPECT_EQ(capture.with_message("cleanup orphaned tmp: security_log_dead0002_01_02_2024-01_03_2024.csv.tmp").size(), 1u);
  std::vector<std::string> february;
  // The suffix excludes the leftovers, none of which ends in .csv.gz with February's dates, so a
  // match is the file made by this pass.
  for (const auto& f : files("_01_02_2024-01_03_2024.csv.gz")) february.push_back(f.filename().string());
  ASSERT_EQ(february.size(), 1u) << "the new archive alone";
  EXPECT_EQ(files(".tmp").size(), 1u) << "notes.tmp";
  EXPECT_EQ(h_->count(), 0);
}

// A failed delete keeps every row and leaves no file of the period; the next pass archives it.
TEST_F(Archive, FailedDeleteKeepsRowsAndLeavesNoFile) {
  auto log = h_->make({.clock = clock_.fn()});
  write_at(*log, at(2024, 1, 10), 3);
  // The trigger refuses only the row with the anchor id. Other settings can still be stored, so
  // the period gets as far as its delete step and fails there.
  h_->exec(R"(
    CREATE FUNCTION security.refuse_anchor() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'anchor refused'; END $$;
    CREATE TRIGGER refuse_anchor BEFORE INSERT ON security.archive_settings
      FOR EACH ROW WHEN (NEW.key = 'security_log_chain_anchor_id') EXECUTE FUNCTION security.refuse_anchor();
  )");
  clock_.set(at(2024, 2, 2));
  ScopedCapture capture(Level::Error);
  // A period that fails does not make the pass itself fail; the error shows only in the log.
  ASSERT_TRUE(run(log->run_archive_iteration()));
  EXPECT_EQ(h_->count(), 3);
  // Called without a suffix, so a leftover .tmp or plain .csv would be found as well.
  EXPECT_TRUE(files().empty()) << "no file of the period";
  std::size_t failed = 0;
  // The start and a fragment are matched separately, because the database layer may put its own
  // words around the trigger's message.
  for (const auto& e : capture.events())
    if (e.message.starts_with("archive failed for period 2024-01: delete: ") &&
        e.message.find("anchor refused") != std::string::npos)
      ++failed;
  EXPECT_EQ(failed, 1u);

  h_->exec("DROP TRIGGER refuse_anchor ON security.archive_settings");
  ASSERT_TRUE(run(log->run_archive_iteration()));
  EXPECT_EQ(h_->count(), 0);
  EXPECT_EQ(files(".csv.gz").size(), 1u);
}

// What a pass leaves alone.
TEST_F(Archive, PassesThatArchiveNothing) {
  // A case with an error expects the pass to fail with exactly that text. In the others the pass
  // succeeds, and a null line means that no log text is checked.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> error;
    const char* line;
  };
  // The first case stores TRUE in capitals and still expects the skip line, so that spelling does
  // not count as enabled. The other tests never set the key and do archive, so a missing key does.
  const Case cases[] = {
      {"disabled", [&] { set("security_log_archive_enabled", "TRUE"); }, std::nullopt,
       "archive iteration skipped: archive_enabled = false"},
      {"verification running",
       [&] {
         // Status 2 makes the row count as a running verification. No verification is really
         // started.
         h_->exec("INSERT INTO security.chain_verification (status, total_records, num_workers, chunk_size) "
                  "VALUES (2, 1, 1, 1)");
       },
       std::nullopt, "archive iteration skipped: a chain verification is running"},
      {"table below its target", [&] { set("security_log_archive_target_size", "1000000000"); }, std::nullopt,
       nullptr},
      {"relative directory", [&] { set("security_log_archive_path", "relative/dir"); },
       "Invalid setting value: security_log_archive_path must be an absolute path without '..': relative/dir", nullptr},
      {"directory with ..", [&] { set("security_log_archive_path", dir_.string() + "/../x"); },
       "Invalid setting value: security_log_archive_path must be an absolute path without '..': " + dir_.string() +
           "/../x",
       nullptr},
  };
  auto log = h_->make({.clock = clock_.fn()});
  write_at(*log, at(2024, 1, 10), 2);
  // In March the January rows are due, so it is the arranged condition alone that keeps them in
  // the table.
  clock_.set(at(2024, 3, 1));
  // The cases share one log and one table, so each has to undo its settings at the end or the next
  // would be skipped for the wrong reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ScopedCapture capture(Level::Info);
    auto pass = run(log->run_archive_iteration());
    if (c.error) {
      ASSERT_FALSE(pass);
      EXPECT_EQ(pass.error(), *c.error);
    } else {
      ASSERT_TRUE(pass) << pass.error();
    }
    if (c.line) EXPECT_EQ(capture.with_message(c.line).size(), 1u);
    EXPECT_EQ(h_->count(), 2);
    EXPECT_TRUE(files(".csv.gz").empty());
    // Back to archiving settings for the next case.
    h_->exec("DELETE FROM security.archive_settings; DELETE FROM security.chain_verification");
    set("security_log_archive_path", dir_.string() + "/");
    set("security_log_archive_target_size", "-1");
  }
}

// Free space at or below the threshold raises the disk events and archives nothing.
TEST_F(Archive, LowDiskSpaceRaisesEvents) {
  // The expected numbers of low and exhausted events, and whether the January row leaves the
  // table.
  struct Case {
    std::uint64_t available;
    std::int64_t low, exhausted;
    bool archives;
  };
  // The threshold is 1000. Exactly 1000 free bytes still count as low, 0 raises both events, and
  // 1001 is the first value that lets the pass archive.
  const Case cases[] = {{1000, 1, 0, false}, {0, 1, 1, false}, {1001, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    // A database per case, so the event counts start at zero. It does not have the settings made
    // in SetUp and needs its own below.
    LogHarness h("seclog_archive_disk");
    FakeClock clock(at(2024, 1, 10));
    auto log = h.make({.disk_space = [&](const std::string&) { return sec::DiskSpace{c.available, 5000}; },
                       .clock = clock.fn()});
    h.exec("INSERT INTO security.archive_settings (key, value) VALUES ('security_log_archive_path', '" + dir_.string() +
           "'), ('security_log_archive_target_size', '-1'), ('security_log_disk_alert_threshold', '1000')");
    sec::SecurityEvent e;
    e.event_type = sec::SecurityEventType::AuthLogout;
    ASSERT_TRUE(run(log->write_security_event_durably(e)));
    // The disk events go through the sender, so without the writer the wait below would never see
    // them.
    ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
    clock.set(at(2024, 2, 10));
    ScopedCapture capture(Level::Warn);
    ASSERT_TRUE(run(log->run_archive_iteration()));
    EXPECT_EQ(capture.with_message("archive iteration skipped: insufficient disk space").size(), c.archives ? 0u : 1u);
    // The logout row is the only one due for archiving; if it is still there, the pass stopped
    // before touching the table.
    EXPECT_EQ(h.count("event_type = 'auth.logout'"), c.archives ? 0 : 1);
    // Both counts are checked in one condition, because the two events may arrive at different
    // moments.
    ASSERT_TRUE(wait_until([&] {
      return h.count("event_type = 'system.disk_space_low'") == c.low &&
             h.count("event_type = 'system.disk_space_exhausted'") == c.exhausted;
    }));
    if (c.low)
      EXPECT_EQ(h.scalar("SELECT details::text FROM security.security_event_log WHERE event_type = 'system.disk_space_low'"),
                fmt::format(R"({{"available":{},"mounted_on":"{}","total":5000}})", c.available, dir_.string()));
    // The cases share the fixture's directory, so the archive of one must not be there for the
    // next.
    fs::remove_all(dir_);
  }
}

}  // namespace
