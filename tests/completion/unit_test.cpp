// The completion unit as a journal row and a client see it: an outcome and the change it records
// commit together or not at all, a reply is tried again while the broker is away and its bound
// allows, and a row is marked replied only once its reply went out.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "completion/reply_marks.hpp"
#include "completion/unit.hpp"
#include "core/uuid.hpp"
#include "db/tx.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using ndd::error::DispatcherError;
using Sent = ndd::Result<void, DispatcherError>;

// Opens one migrated database and one connection pool for the whole suite. Tests leave their rows
// behind and stay apart because each row gets a fresh random id, so a new check should filter by
// id rather than count a whole table.
class CompletionUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = nivaro_test::MigratedDatabase::open("completion");
    // A failed open returns early with pool_ still empty; SetUp then fails each test with the
    // stored error instead of dereferencing a missing database.
    if (!*db_) return;
    (**db_)->exec("CREATE TABLE domain_change (id uuid PRIMARY KEY)");
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = (**db_)->url(), .max_connections = 4}));
    if (pool) pool_.emplace(std::move(*pool));
  }
  static void TearDownTestSuite() {
    // The pool is released first, so that no pooled connection outlives the database handle it was
    // opened against.
    pool_.reset();
    db_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(*db_) << db_->error();
    ASSERT_TRUE(pool_) << "pool not opened";
  }

  static std::string scalar(const std::string& sql) { return (**db_)->scalar(sql); }
  static void exec(const std::string& sql) { (**db_)->exec(sql); }

  // The row starts unreplied and without a process_result, so any later value in either column was
  // put there by the code under test.
  static std::string open_row() {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    exec("INSERT INTO management.api_request (id, ts, method, replied, an_user) VALUES ('" + id +
         "', now(), 'vms-start', false, 1)");
    return id;
  }
  // PostgreSQL writes a boolean as text in the form "t" or "f", which is what callers compare
  // with.
  static std::string replied(const std::string& id) {
    return scalar("SELECT replied FROM management.api_request WHERE id = '" + id + "'");
  }

  // A unit whose publisher fails `failures` times with `error`, then succeeds.
  struct Broker {
    int failures = 0;
    DispatcherError error = DispatcherError::AmqpError("broker gone");
    int attempts = 0;
    int counted = 0;
  };
  // The callbacks hold the broker by reference, so it must outlive the unit and every run that
  // uses it. Leaving out marks gives a null pointer, which is the case without a coalescer.
  static ndd::completion::Unit unit(Broker& broker, std::shared_ptr<ndd::completion::ReplyMarks> marks = {}) {
    return ndd::completion::Unit{
        .pool = *pool_,
        .publish = [&broker](std::string, std::string, std::string) -> asio::awaitable<Sent> {
          ++broker.attempts;
          // The attempt is counted before the comparison: with failures = 2, calls 1 and 2 fail
          // and call 3 succeeds.
          if (broker.attempts <= broker.failures) co_return ndd::unexpected(broker.error);
          co_return Sent{};
        },
        .marks = std::move(marks),
        .count_reply_failure = [&broker] { ++broker.counted; },
    };
  }

  static inline std::optional<nivaro_test::MigratedDatabase::Opened> db_;
  static inline std::optional<ndd::db::PgPool> pool_;
};

TEST_F(CompletionUnit, AnOutcomeAndItsChangeCommitTogetherOrNotAtAll) {
  const struct {
    const char* name;
    bool write_fails;
    bool statement_fails;
  } kCases[] = {
      {"both hold", false, false},
      {"the outcome statement fails", false, true},
      {"the change fails", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = open_row();
    bool statement_ran = false;
    Broker broker;
    const ndd::completion::Outcome outcome{
        .statement =
            [&](ndd::db::Tx& tx) -> ndd::Result<bool, ndd::db::DbError> {
              statement_ran = true;
              auto r = tx.execute(c.statement_fails ? "UPDATE management.api_request SET process_result = 1 / 0"
                                                    : "UPDATE management.api_request SET process_result = 1 WHERE id = $1::uuid",
                                  id);
              // The error is returned rather than thrown; this result is how record learns that it
              // must give up the transaction.
              if (!r) return ndd::unexpected(std::move(r.error()));
              return true;
            },
        .write =
            [&](ndd::db::Tx& tx) -> ndd::Result<void, ndd::db::DbError> {
              auto r = tx.execute(c.write_fails ? "INSERT INTO domain_change (id) VALUES (NULL)"
                                                : "INSERT INTO domain_change (id) VALUES ($1::uuid)",
                                  id);
              if (!r) return ndd::unexpected(std::move(r.error()));
              return {};
            },
    };
    auto recorded = nivaro_test::run(ndd::completion::record(unit(broker), outcome));
    const bool holds = !c.write_fails && !c.statement_fails;
    EXPECT_EQ(recorded.has_value(), holds);
    // The change runs before the outcome statement, so the row where only the statement fails is
    // the one that proves a rollback: its insert had already succeeded and must be gone
    // afterwards.
    EXPECT_EQ(statement_ran, !c.write_fails) << "a failed change stops the transaction";
    EXPECT_EQ(scalar("SELECT count(*) FROM domain_change WHERE id = '" + id + "'"), holds ? "1" : "0");
    // coalesce turns an unset process_result into an empty string, so a rolled back update
    // compares equal to "".
    EXPECT_EQ(scalar("SELECT coalesce(process_result::text, '') FROM management.api_request WHERE id = '" + id + "'"),
              holds ? "1" : "");
  }
}

TEST_F(CompletionUnit, AReplyIsTriedAgainWhileTheBrokerIsAwayAndItsBoundAllows) {
  using namespace std::chrono_literals;
  // With 1000 failures only the deadline can end the second case. Its 5 attempts depend on the
  // pauses answer makes between tries, so changing those pauses changes this number. The last row
  // has time left but is not retried, because its error does not come from the broker.
  const struct {
    const char* name;
    int failures;
    DispatcherError error;
    std::optional<std::chrono::milliseconds> bound;
    bool sent;
    int attempts;
  } kCases[] = {
      {"away for a moment", 2, DispatcherError::AmqpError("broker gone"), 5s, true, 3},
      {"away past the bound", 1000, DispatcherError::AmqpError("broker gone"), 1s, false, 5},
      {"no bound: one try", 1, DispatcherError::AmqpError("broker gone"), std::nullopt, false, 1},
      {"not the broker", 1, DispatcherError::SerializationError("bad text"), 5s, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = open_row();
    Broker broker{.failures = c.failures, .error = c.error};
    std::optional<ndd::completion::Deadline> deadline;
    // The deadline is a point in time, not a duration, so it is taken inside the loop; otherwise
    // earlier cases would use up the time of later ones.
    if (c.bound) deadline = std::chrono::steady_clock::now() + *c.bound;
    auto sent = nivaro_test::run(ndd::completion::answer(unit(broker), "{}", "client", id,
                                                         ndd::core::Uuid::parse(id), deadline));
    EXPECT_EQ(sent.has_value(), c.sent);
    EXPECT_EQ(broker.attempts, c.attempts);
    // The count is per reply and not per try: the case past its bound makes 5 attempts and still
    // counts 1.
    EXPECT_EQ(broker.counted, c.sent ? 0 : 1) << "a reply that never went out is counted once";
    EXPECT_EQ(replied(id), c.sent ? "t" : "f") << "replied means published";
  }
}

TEST_F(CompletionUnit, MarksGoThroughTheCoalescerWhenThereIsOne) {
  // The test keeps its own share of the coalescer, so it can ask for pending marks after handing
  // the pointer to the unit.
  auto marks = std::make_shared<ndd::completion::ReplyMarks>(*pool_);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(open_row());
  Broker broker;
  const auto with_marks = unit(broker, marks);
  for (const auto& id : ids) nivaro_test::run(ndd::completion::mark_replied(with_marks, *ndd::core::Uuid::parse(id)));
  // Each mark was run to completion above, so none may still be waiting here, and the rows must
  // already show it.
  EXPECT_EQ(marks->pending(), 0u);
  for (const auto& id : ids) EXPECT_EQ(replied(id), "t");
}

}  // namespace
