// A method's transaction through the frame, on a real database: the body's value, the method's own
// refusal passed on, a failed statement answered with the area's error, and which failures are
// logged how and where.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/method_tx.hpp"
#include "error/user.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/pg_test_db.hpp"
#include "support/run.hpp"

namespace {

using ndd::Result;
using ndd::db::DbError;
using ndd::db::Tx;
using ndd::frame::MethodArea;
using ndd::frame::TxFailure;
using ndd::frame::TxLog;
using ndd::frame::TxMode;
using ndd::frame::TxOptions;
using ndd::error::DispatcherError;
using ndd::error::UserError;
using nivaro_observability::testing::ScopedCapture;

constexpr std::string_view kAreaLogTarget = "frame_test::area";
constexpr std::string_view kMethodLogTarget = "frame_test::area::method";
const MethodArea kArea{kAreaLogTarget,
                       [](std::string text) -> DispatcherError { return UserError::DbError(std::move(text)); }};

class MethodTx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(nivaro_test::PgTestDatabase::available());
    db_ = std::make_unique<nivaro_test::PgTestDatabase>("method_tx");
    // A row that breaks a deferred check only when the transaction commits.
    db_->exec(
        "CREATE TABLE parent (id int PRIMARY KEY);"
        "CREATE TABLE child (parent int REFERENCES parent DEFERRABLE INITIALLY DEFERRED)");
    auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 2}));
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(*pool);
  }
  static void TearDownTestSuite() {
    pool_.reset();
    db_.reset();
  }

  template <class F>
  static auto run(ndd::db::PgPool& pool, F body, TxOptions options) {
    return nivaro_test::run(ndd::frame::method_tx(pool, kArea, "frame-test", std::move(body), options));
  }

  static inline std::unique_ptr<nivaro_test::PgTestDatabase> db_;
  static inline std::optional<ndd::db::PgPool> pool_;
};

const TxOptions kEveryDbError{};
// The start of the database's text for a missing table, which the answer carries.
constexpr const char* kNoTable = "error returned from database: relation \"no_such_table\" does not exist";
const TxOptions kBeginAndCommit{.log = TxLog::BeginAndCommit, .log_target = kMethodLogTarget};

Result<int, TxFailure> answer(Tx& tx) {
  auto rows = tx.exec("SELECT 1");
  if (!rows) return std::unexpected(TxFailure(std::move(rows.error())));
  return 7;
}
Result<int, TxFailure> refuse(Tx&) { return std::unexpected(TxFailure(UserError::DeleteUserNotFound())); }
Result<int, TxFailure> bad_statement(Tx& tx) {
  auto rows = tx.exec("SELECT * FROM no_such_table");
  if (!rows) return std::unexpected(TxFailure(std::move(rows.error())));
  return 0;
}
Result<int, TxFailure> breaks_at_commit(Tx& tx) {
  auto rows = tx.exec("INSERT INTO child (parent) VALUES (42)");
  if (!rows) return std::unexpected(TxFailure(std::move(rows.error())));
  return 0;
}

TEST_F(MethodTx, OutcomesAndTheirLogLines) {
  using Body = Result<int, TxFailure> (*)(Tx&);
  const struct Case {
    const char* name;
    Body body;
    TxOptions options;
    std::optional<int> value;
    UserError::Kind error;     // without a value
    std::string error_prefix;  // the answer's text starts so
    std::string_view log_target;  // empty: nothing logged at ERROR
    std::string log_prefix;
  } kCases[] = {
      {"a value", &answer, kEveryDbError, 7, {}, "", "", ""},
      {"a value, begin and commit logged", &answer, kBeginAndCommit, 7, {}, "", "", ""},
      {"the method's refusal as it stands", &refuse, kEveryDbError, std::nullopt, UserError::Kind::DeleteUserNotFound,
       "Specified user was not found", "", ""},
      {"the refusal, begin and commit logged", &refuse, kBeginAndCommit, std::nullopt,
       UserError::Kind::DeleteUserNotFound, "Specified user was not found", "", ""},
      {"a failed statement is the area's error, logged", &bad_statement, kEveryDbError, std::nullopt,
       UserError::Kind::DbError, kNoTable, kAreaLogTarget, "frame-test: DB error: "},
      {"a failed statement left to the body", &bad_statement, kBeginAndCommit, std::nullopt, UserError::Kind::DbError,
       kNoTable, "", ""},
      {"a commit that fails, logged as such", &breaks_at_commit, kBeginAndCommit, std::nullopt,
       UserError::Kind::DbError, "", kMethodLogTarget, "frame-test: commit failed: "},
      {"a commit that fails, as a DB error", &breaks_at_commit, kEveryDbError, std::nullopt, UserError::Kind::DbError,
       "", kAreaLogTarget, "frame-test: DB error: "},
      {"a statement on one connection", &bad_statement, TxOptions{.mode = TxMode::Connection}, std::nullopt,
       UserError::Kind::DbError, kNoTable, kAreaLogTarget, "frame-test: DB error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(nivaro_observability::Level::Error);
    auto r = run(*pool_, c.body, c.options);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      const auto error = r.error().as<UserError>();
      ASSERT_TRUE(error) << r.error().debug_string();
      EXPECT_EQ(error->kind(), c.error);
      EXPECT_TRUE(r.error().to_string().starts_with(c.error_prefix)) << r.error().to_string();
    }
    const auto events = capture.events();
    if (c.log_target.empty()) {
      EXPECT_TRUE(events.empty()) << events.front().message;
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, c.log_target);
      EXPECT_TRUE(events[0].message.starts_with(c.log_prefix)) << events[0].message;
    }
  }
}

TEST_F(MethodTx, ATransactionThatCannotBeginIsLoggedAsSuch) {
  nivaro_test::PgTestDatabase gone("method_tx_gone");
  auto opened = nivaro_test::run(
      ndd::db::open_pg_pool({.url = gone.url(), .max_connections = 1, .connect_timeout = std::chrono::seconds(5)}));
  ASSERT_TRUE(opened) << opened.error();
  ndd::db::PgPool dead = *opened;
  db_->exec("ALTER DATABASE " + gone.name() + " ALLOW_CONNECTIONS false; " +
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + gone.name() + "'");
  bool ran = false;
  ScopedCapture capture(nivaro_observability::Level::Error);
  auto r = run(
      dead,
      [&](Tx&) -> Result<int, TxFailure> {
        ran = true;
        return 1;
      },
      kBeginAndCommit);
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  const auto error = r.error().as<UserError>();
  ASSERT_TRUE(error) << r.error().debug_string();
  EXPECT_EQ(error->kind(), UserError::Kind::DbError);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, kMethodLogTarget);
  EXPECT_TRUE(events[0].message.starts_with("frame-test: failed to start transaction: ")) << events[0].message;
  db_->exec("ALTER DATABASE " + gone.name() + " ALLOW_CONNECTIONS true");
}

}  // namespace
