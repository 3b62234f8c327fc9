// The replied marks an orderly stop could not write, kept in the store database: the next start
// marks exactly those rows replied and drops them; while PostgreSQL is still away they stay kept.
// An answered row nobody kept a mark of stays unreplied, since nothing proves its reply went out.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "background/kept_marks.hpp"
#include "fixture.hpp"
#include "support/run.hpp"
#include "support/tcp_proxy.hpp"

namespace lifecycle_test {
namespace {

namespace background = ndd::background;
using ndd::core::Uuid;
using nivaro_test::run;

class KeptMarks : public LifecycleTest {
 protected:
  // A row whose answer is recorded, its reply still to be marked.
  Uuid answered_row() {
    const std::string id = open_request({});
    exec("UPDATE management.api_request SET process_result = 200, response = '{}', reply_time = now() WHERE id = '" +
         id + "'");
    return *Uuid::parse(id);
  }
  std::string replied(const Uuid& id) {
    return scalar("SELECT replied FROM management.api_request WHERE id = '" + id.to_string() + "'");
  }
  std::vector<std::string> kept() {
    using Texts = std::vector<std::string>;
    auto ids = run(sqlite().with_connection([](SQLite::Database& db) -> ndd::Result<Texts, ndd::db::DbError> {
      SQLite::Statement q(db, "SELECT id FROM reply_mark_store ORDER BY id");
      Texts out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    }));
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::string>{};
  }
  static std::vector<std::string> texts(std::vector<Uuid> ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.to_string());
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(KeptMarks, TheNextStartWritesWhatTheStopKeptAndNothingElse) {
  const Uuid a = answered_row(), b = answered_row(), unproven = answered_row();
  run(background::keep_marks_for_next_start(sqlite(), {a, b}));
  run(background::keep_marks_for_next_start(sqlite(), {a}));
  EXPECT_EQ(kept(), texts({a, b})) << "a mark kept twice is kept once";

  EXPECT_EQ(run(background::write_kept_marks(pool(), sqlite())), 2u);
  EXPECT_EQ(replied(a), "t");
  EXPECT_EQ(replied(b), "t");
  EXPECT_EQ(replied(unproven), "f");
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(run(background::write_kept_marks(pool(), sqlite())), 0u);
}

TEST_F(KeptMarks, WhilePostgresIsAwayTheMarksStayKept) {
  const Uuid a = answered_row();
  run(background::keep_marks_for_next_start(sqlite(), {a}));
  std::optional<ndd::db::PgPool> away;
  {
    auto relay = nivaro_test::TcpProxy::in_front_of(pool().settings().url, 5432);
    auto opened = run(ndd::db::open_pg_pool({.url = relay->relayed(pool().settings().url)}));
    ASSERT_TRUE(opened) << opened.error();
    away.emplace(std::move(*opened));
    relay->stop();
    EXPECT_EQ(run(background::write_kept_marks(*away, sqlite())), 0u);
  }
  EXPECT_EQ(replied(a), "f");
  EXPECT_EQ(kept(), texts({a}));

  EXPECT_EQ(run(background::write_kept_marks(pool(), sqlite())), 1u) << "the start after that writes it";
  EXPECT_EQ(replied(a), "t");
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace lifecycle_test
