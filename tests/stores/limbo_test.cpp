// The start-up finalisation of requests a previous run journaled but never answered: only rows
// this instance claimed (or that were abandoned long ago), with no outcome and no agent work
// left, are finalised, as timed out, and a retry then finds the stored outcome.
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "background/startup_recoveries.hpp"
#include "sqlite_fixture.hpp"
#include "support/migrated_db.hpp"

namespace {

using nivaro_test::run;
using stores_test::SqliteStoreTest;

class Limbo : public SqliteStoreTest {
 protected:
  static void SetUpTestSuite() { db_ = nivaro_test::MigratedDatabase::open("limbo"); }
  static void TearDownTestSuite() { db_ = {}; }
  static inline nivaro_test::MigratedDatabase::Opened db_;
};

TEST_F(Limbo, OnlyOwnOrAbandonedRowsWithNoOutcomeAndNoAgentWorkAreFinalised) {
  ASSERT_TRUE(db_) << db_.error();
  auto& db = **db_;
  // Claimed by this instance ("me") an hour ago: a: nothing tracks it; b: a job still waits for
  // agents; c: its handler finished but the reply was never published; d: answered.
  // Claimed by another instance: e: an hour ago, in flight there; f: two days ago, abandoned.
  // g: no claim at all (a row of an older release), an hour ago.
  db.exec(R"(INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, sync_req, an_user) VALUES
      ('00000000-0000-4000-8000-00000000000a', now() - interval '1 hour', 'vms-start', '{}', false, NULL, NULL, true, 1),
      ('00000000-0000-4000-8000-00000000000b', now() - interval '1 hour', 'pd-list', '{}', false, NULL, NULL, false, 1),
      ('00000000-0000-4000-8000-00000000000c', now() - interval '1 hour', 'vm-list', '{}', false, 1, '{"result":1}', true, 1),
      ('00000000-0000-4000-8000-00000000000d', now() - interval '1 hour', 'vm-list', '{}', true, 1, '{"result":2}', true, 1),
      ('00000000-0000-4000-8000-00000000000e', now() - interval '1 hour', 'vms-start', '{}', false, NULL, NULL, true, 1),
      ('00000000-0000-4000-8000-00000000000f', now() - interval '2 days', 'vms-start', '{}', false, NULL, NULL, true, 1),
      ('00000000-0000-4000-8000-000000000010', now() - interval '1 hour', 'vms-start', '{}', false, NULL, NULL, true, 1))");
  db.exec(R"(INSERT INTO management.api_request_claim (id, ts, instance, nonce) VALUES
      ('00000000-0000-4000-8000-00000000000a', now() - interval '1 hour', 'me', gen_random_uuid()),
      ('00000000-0000-4000-8000-00000000000b', now() - interval '1 hour', 'me', gen_random_uuid()),
      ('00000000-0000-4000-8000-00000000000c', now() - interval '1 hour', 'me', gen_random_uuid()),
      ('00000000-0000-4000-8000-00000000000d', now() - interval '1 hour', 'me', gen_random_uuid()),
      ('00000000-0000-4000-8000-00000000000e', now() - interval '1 hour', 'other', gen_random_uuid()),
      ('00000000-0000-4000-8000-00000000000f', now() - interval '2 days', 'other', gen_random_uuid()))");
  ASSERT_TRUE(run(stores_->jobs().upsert(
      {.rpc_id = "00000000-0000-4000-8000-00000000000b", .method = "pd-list", .required = 1})));

  auto pool = run(ndd::db::open_pg_pool({.url = db.url(), .max_connections = 2}));
  ASSERT_TRUE(pool) << pool.error();
  const auto scan = stores_->timeout_scan();
  const auto finalise = [&] {
    return run(ndd::background::finalise_requests_in_limbo(*pool, scan, "me", std::chrono::hours(6)));
  };
  EXPECT_EQ(finalise(), 2u);

  const auto state = [&](char which) {
    return db.scalar(std::string("SELECT replied::text || ' ' || coalesce(process_result::text, '-') || ' ' || "
                                 "coalesce(response->'error'->>'message', response::text, '-') FROM "
                                 "management.api_request WHERE id = '00000000-0000-4000-8000-00000000000") +
                     which + "'");
  };
  EXPECT_EQ(state('a'), "true -9706 Async operation timed out: no agent reply");
  EXPECT_EQ(state('b'), "false - -") << "agent work still tracked";
  EXPECT_EQ(state('c'), R"(false 1 {"result": 1})") << "an outcome is kept for the retry";
  EXPECT_EQ(state('d'), R"(true 1 {"result": 2})");
  EXPECT_EQ(state('e'), "false - -") << "another instance's request in flight";
  EXPECT_EQ(state('f'), "true -9706 Async operation timed out: no agent reply") << "abandoned";
  EXPECT_EQ(db.scalar("SELECT replied::text FROM management.api_request WHERE id = "
                      "'00000000-0000-4000-8000-000000000010'"),
            "false")
      << "nobody's claim";
  EXPECT_EQ(finalise(), 0u) << "a second start finds nothing";
}

}  // namespace
