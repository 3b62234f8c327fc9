// security-event-log-verify and security-event-log-status through the router, with the security
// log running on the test database; and the start-up check of runs left running, which must
// never take a live run of another instance for stale.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <pqxx/pqxx>

#include "security_log/security_log.hpp"
#include "db/entities/security/settings.hpp"
#include "nivaro_observability/testing.hpp"
#include "security_methods_fixture.hpp"
#include "support/held_table.hpp"

namespace methods_security_test {
namespace {

namespace sec = ndd::security_log;
using namespace std::chrono_literals;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

using nivaro_test::HeldTable;

// Runs a real security log on the test database behind the router calls. make_log builds an
// instance, log_ is the one the router reaches through services(), and logs_ remembers every
// instance so that TearDown can stop a second one as well. A test writes events through log_,
// starts a run through the router and waits for it on log_ again.
class VerifyMethods : public SecurityMethods {
 protected:
  void SetUp() override {
    SecurityMethods::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the SQL below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Tests compare exact row counts and rely on an empty log, so rows left by an earlier test
    // would break them.
    sql("DELETE FROM security.chain_verification; DELETE FROM security.security_event_ack; "
        "DELETE FROM security.security_event_log; DELETE FROM security.archive_settings");
    log_ = make_log();
    // The router and the test must share one instance: wait_for_verification on log_ has to see
    // the run that a router call started.
    services().security_log = log_;
  }
  void TearDown() override {
    // SetUp may have returned before it made a log; then there is nothing to stop.
    if (!log_) return;
    // The services let go of the log first, then each instance is shut down while threads_ can
    // still run its work, and the last references are dropped after that.
    services().security_log.reset();
    for (auto& log : logs_) nivaro_test::run(log->shutdown());
    logs_.clear();
    log_.reset();
  }

  // Each call gives an independent instance with its own mail and file pools, on the shared
  // executor and the same PostgreSQL pool. A second call therefore stands for another instance on
  // one database.
  std::shared_ptr<sec::SecurityLog> make_log() {
    sec::SecurityLogDeps deps;
    deps.executor = threads_.get_executor();
    deps.pool = services().security_postgres;
    deps.mail_pool = ndd::core::runtime::make_blocking_pool(1);
    deps.file_pool = ndd::core::runtime::make_blocking_pool(1);
    auto log = sec::SecurityLog::create(std::move(deps));
    // The token is a temporary that the fixture keeps no handle to, so no test here cancels a run
    // through it.
    log->set_verification_shutdown_token(sec::CancellationToken());
    logs_.push_back(log);
    return log;
  }
  // Writes n events one after another, waiting for each, so the rows can be counted and read as
  // soon as it returns. The ids of the users run from 0 to n - 1.
  void write_events(int n) {
    for (int i = 0; i < n; ++i) {
      sec::SecurityEvent e;
      e.event_type = sec::SecurityEventType::VmStarted;
      e.user_id = i;
      ASSERT_TRUE(nivaro_test::run(log_->write_security_event_durably(std::move(e))));
    }
  }
  std::string url() const { return db_.value()->url(); }

  // Declared before the logs so that it is destroyed after them; they hold its executor.
  boost::asio::thread_pool threads_{2};
  std::vector<std::shared_ptr<sec::SecurityLog>> logs_;
  std::shared_ptr<sec::SecurityLog> log_;
};

TEST_F(VerifyMethods, EmptyLogStartsNoRun) {
  // An empty log answers with status 3, the same status a finished run has, but with a null id and
  // no row in chain_verification. nlohmann::json sorts members, so comparing the text also pins
  // the exact set of members.
  const std::string empty = R"({"chunk_size":0,"num_workers":0,"status":3,"total_records":0,"verification_id":null})";
  EXPECT_EQ(data(call("security-event-log-verify")).dump(), empty);
  EXPECT_EQ(data(call("security-event-log-verify", json{{"ignored", 1}})).dump(), empty);
  EXPECT_EQ(scalar("SELECT count(*) FROM security.chain_verification"), "0");
  EXPECT_EQ(data(call("security-event-log-status")).dump(), R"({"status":1})");
}

TEST_F(VerifyMethods, RunIsStartedFollowedAndFinished) {
  write_events(3);
  // The ids need not start at 1 after the DELETE in SetUp, so the worker's range is checked
  // relative to the lowest id.
  const std::int64_t first = std::stoll(scalar("SELECT min(id) FROM security.security_event_log"));
  std::int64_t id = 0;
  {
    // While this table is held the run cannot get past its first record, which makes the checks in
    // this block free of races. Leaving the block lets the run go on.
    HeldTable held(url(), "security.event_category");
    const json started = data(call("security-event-log-verify"));
    id = started.at("verification_id").get<std::int64_t>();
    EXPECT_EQ(started, (json{{"chunk_size", 3}, {"num_workers", 1}, {"status", 2}, {"total_records", 3},
                             {"verification_id", id}}));
    EXPECT_EQ(refusal("security-event-log-verify", std::nullopt),
              (std::pair<int, std::string>{-11201, "Verification already running"}));

    // The array form is positional: the id first, then the details flag.
    const json running = data(call("security-event-log-status", json::array({id, true})));
    EXPECT_EQ(running.at("status"), 2);
    EXPECT_EQ(running.at("checked_records"), 0);
    EXPECT_EQ(running.at("progress_pct"), 0.0);
    EXPECT_TRUE(running.at("completed_ts").is_null());
    EXPECT_EQ(running.at("initiator"), kGlobal);
    // One worker covers all three records, and both ends of its range are inclusive: three ids
    // reach from first to first + 2.
    EXPECT_EQ(running.at("workers"),
              (json::array({{{"checked_records", 0}, {"id", 0}, {"id_from", first}, {"id_to", first + 2},
                             {"progress_pct", 0.0}, {"records", 0}, {"status", 7}}})));
    EXPECT_FALSE(data(call("security-event-log-status")).contains("workers")) << "details absent";
  }
  // This has to come after the held block; inside it the run could not finish and the wait would
  // use up its 60 seconds.
  ASSERT_TRUE(nivaro_test::run(log_->wait_for_verification(60s)));

  // Without params the answer is about the latest run, here the same row as the one asked for by
  // id. Asking for details adds no workers once the run is over.
  for (const auto& p : {std::optional<json>(), std::optional<json>(json{{"verification_id", id}, {"details", true}})}) {
    const json done = data(call("security-event-log-status", p));
    EXPECT_EQ(done.at("status"), 3);
    EXPECT_EQ(done.at("checked_records"), 3);
    EXPECT_EQ(done.at("progress_pct"), 100.0);
    EXPECT_TRUE(done.at("completed_ts").is_number_integer());
    EXPECT_FALSE(done.contains("workers"));
    EXPECT_EQ(done.size(), 11u);
  }
}

// The run lock goes back to the server on its own connection after the caller is answered; a
// start that follows at once waits for it instead of being refused as already running.
TEST_F(VerifyMethods, AStartRightAfterTheLastOneIsNotRefused) {
  EXPECT_EQ(data(call("security-event-log-verify")).at("status"), 3) << "an empty log: lock taken and given back";
  write_events(2);
  EXPECT_EQ(data(call("security-event-log-verify")).at("status"), 2);
  ASSERT_TRUE(nivaro_test::run(log_->wait_for_verification(60s)));
  EXPECT_EQ(data(call("security-event-log-verify")).at("status"), 2);
  ASSERT_TRUE(nivaro_test::run(log_->wait_for_verification(60s)));
  // Two rows and not three, because the call on the empty log left none.
  EXPECT_EQ(scalar("SELECT count(*) FROM security.chain_verification WHERE status = 3"), "2");
}

TEST_F(VerifyMethods, StatusOfRowsThisInstanceIsNotRunning) {
  // The rows are written by hand, so no run in this process stands behind them.
  sql("INSERT INTO security.chain_verification (id, status, started_at, completed_at, initiator, total_records, "
      "checked_records, num_workers, chunk_size, broken_id) VALUES "
      "(5, 5, '2024-01-01 00:00:00+00', '2024-01-01 00:00:00.900+00', NULL, 3, 2, 1, 3, 9), "
      "(6, 2, '2024-01-02 00:00:00+00', NULL, 7, 0, 5, 2, 10, NULL)");
  // 2 of 3 records give 66.67 percent. The completion time ends in .900 but is reported as the
  // same second as the start, so the fraction is cut off and not rounded up.
  EXPECT_EQ(data(call("security-event-log-status", json{{"verification_id", 5}, {"details", true}})).dump(),
            R"({"broken_id":9,"checked_records":2,"chunk_size":3,"completed_ts":1704067200,"initiator":null,)"
            R"("num_workers":1,"progress_pct":66.66666666666667,"started_ts":1704067200,"status":5,"total_records":3,)"
            R"("verification_id":5})");
  // Running elsewhere: no live counters here, and no division by a total of 0.
  const json other = data(call("security-event-log-status", json{{"details", true}}));
  EXPECT_EQ(other.at("verification_id"), 6);
  // The row stores 5 checked records, yet 0 is reported, because the count of a row at status 2
  // comes from live counters.
  EXPECT_EQ(other.at("checked_records"), 0);
  EXPECT_EQ(other.at("progress_pct"), 0.0);
  EXPECT_FALSE(other.contains("workers"));
  // An id without a row is answered like a log that has had no run, not refused.
  for (std::int64_t missing : {0, -1, 99}) {
    EXPECT_EQ(data(call("security-event-log-status", json{{"verification_id", missing}})).dump(), R"({"status":1})");
  }
  // The event log is empty in this test, so the refusal also shows that the running check comes
  // before the answer for an empty log.
  EXPECT_EQ(refusal("security-event-log-verify", std::nullopt).first, -11201) << "a row at status 2 blocks a start";

  // Params are not coerced: a string id or a numeric flag is refused with -32602, and so are an
  // empty array and one member too many. Callers without global rights get -403.
  const struct {
    const char* method;
    std::optional<json> params;
    std::int32_t uid;
    int code;
  } cases[] = {
      {"security-event-log-status", json::array({5, true, 1}), kGlobal, -32602},
      {"security-event-log-status", json::array(), kGlobal, -32602},
      {"security-event-log-status", json{{"verification_id", "5"}}, kGlobal, -32602},
      {"security-event-log-status", json{{"details", 1}}, kGlobal, -32602},
      {"security-event-log-status", std::nullopt, kScoped, -403},
      {"security-event-log-verify", json::array({1}), kGlobal, -32602},
      {"security-event-log-verify", std::nullopt, kScoped, -403},
      {"security-event-log-verify", std::nullopt, kNobody, -403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.params ? c.params->dump() : "-"));
    EXPECT_EQ(refusal(c.method, c.params, c.uid).first, c.code);
  }
}

// The start-up check of another instance leaves a live run alone; once the run has ended, a row
// it left at status 2 is stale and is failed.
TEST_F(VerifyMethods, StartUpCheckNeverFailsALiveRun) {
  write_events(3);
  // This instance is not put into services(), so router calls still go to log_.
  auto other_instance = make_log();
  std::int64_t id = 0;
  {
    HeldTable held(url(), "security.event_category");
    id = data(call("security-event-log-verify")).at("verification_id").get<std::int64_t>();
    ScopedCapture capture(Level::Info);
    nivaro_test::run(other_instance->recover_stale_verifications());
    EXPECT_EQ(capture.with_message("A verification run is live on another instance; its row is left running").size(),
              1u);
    EXPECT_EQ(scalar("SELECT status FROM security.chain_verification WHERE id = " + std::to_string(id)), "2");
  }
  ASSERT_TRUE(nivaro_test::run(log_->wait_for_verification(60s)));
  EXPECT_EQ(scalar("SELECT status FROM security.chain_verification WHERE id = " + std::to_string(id)), "3")
      << "the run finished its own row";

  // No run holds this row at status 2, which is how an instance that stopped halfway would leave
  // it.
  const std::string stale = scalar(
      "INSERT INTO security.chain_verification (status, total_records, num_workers, chunk_size) VALUES (2, 3, 1, 3) "
      "RETURNING id");
  ScopedCapture capture(Level::Warn);
  nivaro_test::run(other_instance->recover_stale_verifications());
  EXPECT_EQ(
      capture.with_message("Found stale verification id=" + stale + " with status=Running at startup, marking as failed")
          .size(),
      1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM security.chain_verification WHERE status = 2"), "0");
  // The three events are still there, so status 2 means that a real run began.
  EXPECT_EQ(data(call("security-event-log-verify")).at("status"), 2) << "a start is possible again";
  ASSERT_TRUE(nivaro_test::run(log_->wait_for_verification(60s)));
}

}  // namespace
}  // namespace methods_security_test
