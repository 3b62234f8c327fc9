/*
 * Runs the request journal's statements against a migrated PostgreSQL database and checks the rows
 * they leave. Most tests follow one path: insert() seeds a row with plain SQL, a store call runs
 * through tx() in a transaction of its own, and col() reads the result back as text. Between them
 * they fix the life of a row: open while it has no outcome, closed by a completion or a time-out,
 * and after that changed only by the addition of a late reply. Claims, which keep a request from
 * being taken twice, live in a second table whose rows go when the journal row goes. The two plain
 * TESTs need no database and check conversions in memory.
 */
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "db/entities/api_request/journal.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using namespace std::chrono_literals;
using ndd::Result;
using ndd::core::Uuid;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Timestamp;
using ndd::db::Tx;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nlohmann::json;
namespace journal = ndd::db::entities::api_request;

// Captured events are filtered by this target, so a warning logged by other code during a call
// does not disturb the exact comparison of the journal's own warnings.
constexpr const char* kLogTarget = "nivaro_dedezu_dispatcher::db::entities::api_request";

// The process clock `d` ago, as the journal's time stamps hold it.
Timestamp ago(std::chrono::seconds d) {
  // The cast comes first because the system clock may tick in nanoseconds, and chrono does not
  // convert to a coarser unit implicitly. Subtracting whole seconds afterwards is exact.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) - d;
}

// Seeds and reads rows with SQL of its own, so that what a test expects does not rest on the store
// functions it is checking.
class Journal : public tenant_test::StoreTest {
 protected:
  // A journal row; the column values are SQL text.
  void insert(const Uuid& id, const std::string& replied, const std::string& process_result,
              const std::string& response, const std::string& sync_req = "true",
              const std::string& ts = "now()") const {
    // Only the id is quoted here. The other values go in as they stand, which lets a caller pass
    // NULL, now() or an interval expression, but a string or JSON value must bring its own single
    // quotes. The doubled braces are fmt's escape: the stored params are {"vm_id": 7}, which the
    // read tests compare against.
    exec(fmt::format(
        "INSERT INTO management.api_request (id, ts, method, params, replied, process_result, "
        "response, sync_req, an_user) VALUES ('{}', {}, 'vms-start', '{{\"vm_id\": 7}}', {}, {}, "
        "{}, {}, 1)",
        id, ts, replied, process_result, response, sync_req));
  }

  // The parentheses make the text cast apply to the whole of expr, so it can be a column or a
  // computed value. The tests rely on empty text for a NULL as well as for a missing row; where
  // the difference matters they ask for "id", which a present row fills.
  std::string col(const Uuid& id, const std::string& expr) const {
    return scalar(fmt::format("SELECT ({})::text FROM management.api_request WHERE id = '{}'", expr, id));
  }

  // The rpc_id stays text because parsing it is part of what complete_request does. The result has
  // three outcomes: an error, true when the reply became the outcome, and false when it did not.
  Result<bool, DbError> complete(std::string rpc_id, int code, json reply) {
    return tx([&](Tx& t) { return journal::complete_request(t, rpc_id, code, reply); });
  }
};

// One row state before a completion and what must hold after it. With replied a nullptr nothing is
// inserted, and the two fields after it are not used.
struct CompleteCase {
  const char* name;
  const char* replied;         // the row before; nullptr: no row at all
  // SQL text as insert() takes it: "NULL" is a stored NULL, while a nullptr stands only in the
  // case without a row.
  const char* process_result;
  const char* response;
  bool completed;              // the reply became the outcome
  const char* kept_result;     // process_result afterwards when not completed
  const char* warning;         // the WARN logged, with {} for the rpc_id; nullptr: none
};

// A row is closed by replied being true, even when it has no process_result; that NULL reads back
// as "", hence the empty kept_result of the fourth case. The two time-out codes end like any other
// late reply but are logged with a warning of their own.
const CompleteCase kCompleteCases[] = {
    {"open row", "false", "NULL", "NULL", true, nullptr, nullptr},
    {"replied NULL counts as open", "NULL", "NULL", "NULL", true, nullptr, nullptr},
    {"second completion becomes a late reply", "true", "12", "'{\"result\": \"first\"}'", false,
     "12", "complete_request: api_request already replied for rpc_id={}, recording late reply"},
    {"answered without a code stays answered", "true", "NULL", "'{\"result\": \"first\"}'", false,
     "", "complete_request: api_request already replied for rpc_id={}, recording late reply"},
    {"time-out -9706 is kept", "true", "-9706", "'{\"error\": {\"code\": -9706}}'", false, "-9706",
     "complete_request: terminal timeout outcome preserved for rpc_id={}, recording late reply"},
    {"time-out -9707 is kept", "true", "-9707", "'{\"error\": {\"code\": -9707}}'", false, "-9707",
     "complete_request: terminal timeout outcome preserved for rpc_id={}, recording late reply"},
    {"no row", nullptr, nullptr, nullptr, false, nullptr,
     "complete_request: api_request not found for rpc_id={}, skipping"},
};

// Each case uses a fresh random id, so the rows of earlier cases can stay in the table without
// being mistaken for the current one.
TEST_F(Journal, CompleteRequestChangesOnlyARowWithoutOutcome) {
  const json reply = {{"jsonrpc", "2.0"}, {"result", {{"code", 0}}}};
  for (const auto& c : kCompleteCases) {
    SCOPED_TRACE(c.name);
    const Uuid id = Uuid::random_v4();
    if (c.replied) insert(id, c.replied, c.process_result, c.response);
    // Read ahead of the completion, because the expected document of a late reply is this one plus
    // one key. For an open row it is "" and is not parsed.
    const std::string before = c.replied ? col(id, "response") : "";
    const auto started = std::chrono::system_clock::now();

    // Created after the row is seeded and destroyed at the end of the iteration, so a case sees
    // only the warnings of its own completion.
    ScopedCapture capture(Level::Warn);
    const auto recorded = complete(id.to_string(), 0, reply);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, c.completed);

    std::vector<std::string> warnings;
    for (const auto& e : capture.events())
      if (e.target == kLogTarget) warnings.push_back(e.message);
    if (c.warning) {
      // The format string comes from the table and not from a compile-time constant, so fmt needs
      // runtime() to accept it. Comparing the whole vector also catches a warning logged twice.
      EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(fmt::runtime(c.warning), id.to_string())});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    if (!c.replied) {
      EXPECT_EQ(col(id, "id"), "");  // still no row
      // The checks below read the columns of a row; without one, json::parse would throw on the
      // empty text.
      continue;
    }
    EXPECT_EQ(col(id, "replied"), "true");
    if (c.completed) {
      EXPECT_EQ(col(id, "process_result"), "0");
      // Compared as parsed documents, so key order and spacing in the stored text play no part.
      EXPECT_EQ(json::parse(col(id, "response")), reply);
      // The dispatcher's clock, not the database's.
      const auto at = std::stod(col(id, "extract(epoch FROM reply_time)"));
      // Both sides are seconds since the epoch. The five seconds leave room for a slow run between
      // taking `started` and the statement.
      EXPECT_NEAR(at, std::chrono::duration<double>(started.time_since_epoch()).count(), 5.0);
    } else {
      EXPECT_EQ(col(id, "process_result"), c.kept_result);
      // In the "second completion" case {"result": "first"} has to become {"result": "first",
      // "late_reply": {...}}: the first answer stays at the top level and the new reply goes under
      // its own key.
      json expected = json::parse(before);
      expected["late_reply"] = reply;
      EXPECT_EQ(json::parse(col(id, "response")), expected);
    }
  }
}

TEST_F(Journal, CompleteRequestRefusesAnRpcIdThatIsNoUuidBeforeAnyStatement) {
  // Without the table any statement would fail as a database error.
  exec("DROP TABLE management.api_request CASCADE");
  // The text has 10 characters, the number the message reports. The kind Custom shows that the
  // call ended at the parse, since a statement on the dropped table would have given a different
  // error.
  const auto r = complete("not-a-uuid", 0, json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Custom);
  EXPECT_EQ(r.error().text(),
            "Custom Error: invalid rpc_id UUID: invalid length: expected 32, 36, 38 or 45 "
            "characters, found 10");
  // Laid out as 8-4-4-4-12, this has the accepted length of 36, so it passes the length check and
  // fails on its first character instead.
  const auto bad_digit = complete("zzzzzzzz-0000-4000-8000-000000000000", 0, json::object());
  ASSERT_FALSE(bad_digit.has_value());
  EXPECT_TRUE(bad_digit.error().text().starts_with("Custom Error: invalid rpc_id UUID: invalid character"))
      << bad_digit.error().text();
}

// Two replies for one request committed at once: the row lock orders them, the second sees the
// first's outcome and keeps its reply as a late reply.
TEST_F(Journal, TwoConcurrentCompletionsLeaveOneOutcomeAndOneLateReply) {
  const Uuid id = Uuid::random_v4();
  insert(id, "false", "NULL", "NULL");
  const json first = {{"result", "first"}};
  const json second = {{"result", "second"}};

  // The first holds its row lock until the second waits for it.
  auto first_done = std::async(std::launch::async, [&] {
    // Runs on a thread of its own because both transactions must be open together. Each takes a
    // connection from the fixture's pool, which allows three; the watcher connects outside the
    // pool.
    return tx([&](Tx& t) -> Result<void, DbError> {
      auto r = journal::complete_request(t, id.to_string(), 1, first);
      if (!r) return ndd::unexpected(r.error());
      pqxx::connection watcher(db().url());
      // Up to 500 looks with 10 ms between them, so the wait for the second completion ends after
      // roughly five seconds.
      for (int i = 0; i < 500; ++i) {
        // A new transaction for every look: PostgreSQL keeps the activity view's contents for the
        // length of a transaction, so a single long one would go on showing the first picture.
        pqxx::work w(watcher);
        const auto waiting = w.exec1(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock'")[0].as<int>();
        w.commit();
        // Returning success ends the transaction, and with it the row lock the second completion
        // is waiting for.
        if (waiting > 0) return {};
        std::this_thread::sleep_for(10ms);
      }
      return ndd::unexpected(DbError::other("the second completion never waited"));
    });
  });
  // Gives the first transaction time to take its row lock. The codes 1 and 2 then tell which of
  // the two became the outcome.
  std::this_thread::sleep_for(50ms);
  // Blocks this thread until the first transaction ends, so its future can be collected only
  // afterwards.
  const auto second_result = complete(id.to_string(), 2, second);
  const auto first_result = first_done.get();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().text();
  ASSERT_TRUE(second_result.has_value()) << second_result.error().text();

  EXPECT_EQ(col(id, "process_result"), "1");
  EXPECT_EQ(json::parse(col(id, "response")),
            (json{{"result", "first"}, {"late_reply", second}}));
}

// The two orders are played one after the other, each on a row of its own, so the result does not
// depend on thread timing.
TEST_F(Journal, TimeOutAndCompletionRaceEitherWay) {
  const json reply = {{"result", "ok"}};
  const json timeout = {{"jsonrpc", "2.0"},
                        {"error", {{"code", journal::kTimeoutNoAgentReply},
                                   {"message", journal::kTimeoutNoAgentReplyMessage}}}};
  // The finalisation first: the completion becomes a late reply.
  const Uuid a = Uuid::random_v4();
  insert(a, "false", "NULL", "NULL");
  auto finalised = tx([&](Tx& t) { return journal::fail_request_timeout(t, a, -9706, timeout); });
  ASSERT_TRUE(finalised.has_value());
  EXPECT_TRUE(*finalised);
  EXPECT_EQ(col(a, "process_result"), "-9706");
  EXPECT_EQ(col(a, "replied"), "true");
  // A time-out closes the row just as a reply does: code, replied and reply_time are all set.
  EXPECT_FALSE(col(a, "reply_time").empty());
  ASSERT_TRUE(complete(a.to_string(), 0, reply).has_value());
  EXPECT_EQ(col(a, "process_result"), "-9706");
  EXPECT_EQ(json::parse(col(a, "response"))["late_reply"], reply);

  // The completion first: the finalisation reports that and changes nothing.
  const Uuid b = Uuid::random_v4();
  insert(b, "false", "NULL", "NULL");
  ASSERT_TRUE(complete(b.to_string(), 0, reply).has_value());
  auto late = tx([&](Tx& t) { return journal::fail_request_timeout(t, b, -9706, timeout); });
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
  EXPECT_EQ(col(b, "process_result"), "0");
  EXPECT_EQ(json::parse(col(b, "response")), reply);

  // A row whose replied is NULL is not finalised (the scans never hand it out either).
  const Uuid c = Uuid::random_v4();
  insert(c, "NULL", "NULL", "NULL");
  // Here the two operations differ: a completion takes a NULL replied as open, as the table of
  // cases shows, while the time-out leaves such a row alone and returns false.
  auto unknown_state = tx([&](Tx& t) { return journal::fail_request_timeout(t, c, -9707, timeout); });
  ASSERT_TRUE(unknown_state.has_value());
  EXPECT_FALSE(*unknown_state);
}

TEST_F(Journal, LateReplyIsKeptUnderItsKeyAndReplacesAnEarlierOne) {
  const Uuid id = Uuid::random_v4();
  // The response starts as NULL, so the first late reply has to create the document:
  // {"late_reply": {"n": 1}}. The second turns it into {"late_reply": {"n": 2}}, and the time-out
  // code stays.
  insert(id, "true", "-9707", "NULL");
  for (const json& reply : {json{{"n", 1}}, json{{"n", 2}}}) {
    auto r = tx([&](Tx& t) { return journal::record_late_reply(t, id, reply); });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_EQ(json::parse(col(id, "response")), (json{{"late_reply", reply}}));
  }
  EXPECT_EQ(col(id, "process_result"), "-9707");
  // An id without a row is reported as false and not as an error.
  auto unknown = tx([&](Tx& t) { return journal::record_late_reply(t, Uuid::random_v4(), json{}); });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
}

TEST_F(Journal, UnrepliedByIdsReturnsOnlyOpenRowsWithSyncReqAsAFlag) {
  const Uuid open_null_sync = Uuid::random_v4();
  const Uuid open_async = Uuid::random_v4();
  const Uuid answered = Uuid::random_v4();
  const Uuid replied_null = Uuid::random_v4();
  insert(open_null_sync, "false", "NULL", "NULL", "NULL");
  insert(open_async, "false", "NULL", "NULL", "false");
  insert(answered, "true", "0", "NULL");
  insert(replied_null, "NULL", "NULL", "NULL");

  // Five ids are asked for and two come back: the answered row, the one with a NULL replied and
  // the id without a row drop out silently.
  auto rows = tx([&](Tx& t) {
    return journal::fetch_unreplied_by_ids(
        t, {open_null_sync, answered, replied_null, Uuid::random_v4(), open_async});
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  // Keyed by id because the test does not fix the order of the rows. A NULL sync_req has to arrive
  // as true, a stored false as false.
  std::map<Uuid, bool> sync;
  for (const auto& r : *rows) {
    sync[r.id] = r.sync_req;
    EXPECT_EQ(r.method, "vms-start");
    EXPECT_EQ(r.params, (json{{"vm_id", 7}}));
  }
  EXPECT_EQ(sync, (std::map<Uuid, bool>{{open_null_sync, true}, {open_async, false}}));

  // An empty list sends nothing: without the table a statement would fail.
  exec("DROP TABLE management.api_request CASCADE");
  auto none = tx([](Tx& t) { return journal::fetch_unreplied_by_ids(t, {}); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// An answer stored while its publish is still to be marked (replied false, an outcome) is no
// request waiting for an agent: no scan hands it out, no time-out or completion overwrites it.
TEST_F(Journal, AStoredAnswerAwaitingItsReplyMarkIsNeverOverwritten) {
  const json answer = {{"jsonrpc", "2.0"}, {"result", {{"code", 1}}}};
  const Uuid id = Uuid::random_v4();
  // Three days old, well past the 60 second limit given to the stale scan below, so the stored
  // outcome and not the age is what keeps the row out. The document can stand between single
  // quotes because it contains none.
  insert(id, "false", "200", "'" + answer.dump() + "'", "true", "now() - interval '3 days'");
  // Looks only at the code and at the "result" key, so it still holds if the completion below adds
  // its reply under another key. value() yields a null document when "result" is gone, which then
  // fails the comparison.
  const auto stored = [&] {
    EXPECT_EQ(col(id, "process_result"), "200");
    EXPECT_EQ(json::parse(col(id, "response")).value("result", json()), answer["result"]);
  };

  auto by_id = tx([&](Tx& t) { return journal::fetch_unreplied_by_ids(t, {id}); });
  ASSERT_TRUE(by_id.has_value()) << by_id.error().text();
  EXPECT_TRUE(by_id->empty());
  auto stale = tx([](Tx& t) { return journal::fetch_stale_unreplied(t, ago(std::chrono::seconds(60)), "me", ago(std::chrono::hours(14))); });
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  for (const auto& r : *stale) EXPECT_NE(r.id, id);

  auto timed_out = tx([&](Tx& t) { return journal::fail_request_timeout(t, id, -9706, json{{"error", 1}}); });
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_FALSE(*timed_out);
  stored();
  ASSERT_TRUE(complete(id.to_string(), 3, json{{"late", true}}).has_value());
  stored();
  EXPECT_EQ(col(id, "replied"), "false") << "the mark is the publisher's";
}

TEST_F(Journal, StaleScanReturnsThe500OldestOpenRowsOldestFirst) {
  // Row g lies g seconds after the point two days ago: m1 is the oldest and m600 only ten minutes
  // younger, so the age limit lets all 600 through and only the limit on the number of rows can
  // cut the list.
  exec(
      "INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) "
      "SELECT gen_random_uuid(), now() - interval '2 days' + g * interval '1 second', "
      "'m' || g, false, NULL, 1 FROM generate_series(1, 600) g");
  // Answered, or too recent: never handed out.
  exec(
      "INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES "
      "(gen_random_uuid(), now() - interval '3 days', 'answered', true, true, 1), "
      "(gen_random_uuid(), now() - interval '3 days', 'unknown', NULL, true, 1), "
      "(gen_random_uuid(), now() - interval '1 minute', 'recent', false, true, 1)");
  // The limit is six hours by the process clock, while the rows were stamped by the server's
  // now(). The distances on either side, two days and one minute, are wide enough for a small
  // difference between the clocks not to matter.
  auto rows = tx([](Tx& t) { return journal::fetch_stale_unreplied(t, ago(std::chrono::seconds(21600)), "me", ago(std::chrono::hours(14))); });
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 500u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // Fixes the order and the choice at once: m1 to m500 are returned and m501 to m600 left out.
    // The 'answered' and 'unknown' rows are a day older than m1, so letting one through would
    // shift the names from the first position on.
    EXPECT_EQ((*rows)[i].method, "m" + std::to_string(i + 1));
    EXPECT_TRUE((*rows)[i].sync_req);
    if (i > 0) EXPECT_LT((*rows)[i - 1].ts, (*rows)[i].ts);
  }
}

TEST_F(Journal, ReplyStateAndWholeRowReads) {
  const Uuid legacy = Uuid::random_v4();
  insert(legacy, "NULL", "NULL", "NULL", "NULL", "'2024-01-01 00:00:00.6+00'");
  const Uuid timed_out = Uuid::random_v4();
  insert(timed_out, "true", "-9706", "'{\"error\": {}}'");
  exec(fmt::format("UPDATE management.api_request SET reply_time = '2024-01-02 10:00:00+03' "
                   "WHERE id = '{}'", timed_out));

  auto state = tx([&](Tx& t) { return journal::fetch_reply_state(t, legacy); });
  ASSERT_TRUE(state.has_value());
  // Three layers: the Result holds a failed statement, the optional inside it a missing row, and
  // the optional fields a NULL column.
  ASSERT_TRUE(state->has_value());
  EXPECT_FALSE((*state)->replied.has_value());
  EXPECT_FALSE((*state)->process_result.has_value());
  auto done = tx([&](Tx& t) { return journal::fetch_reply_state(t, timed_out); });
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->replied, true);
  EXPECT_EQ((*done)->process_result, -9706);
  auto missing = tx([&](Tx& t) { return journal::fetch_reply_state(t, Uuid::random_v4()); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A legacy row with NULL replied and sync_req reads back whole.
  auto row = tx([&](Tx& t) { return journal::find_api_request_by_id(t, legacy); });
  ASSERT_TRUE(row.has_value()) << row.error().text();
  ASSERT_TRUE(row->has_value());
  const auto& r = **row;
  EXPECT_EQ(r.id, legacy);
  EXPECT_EQ(r.ts, Timestamp(std::chrono::sys_days(std::chrono::year{2024} / 1 / 1)) + 600ms);
  EXPECT_EQ(r.method, "vms-start");
  EXPECT_EQ(r.params, (json{{"vm_id", 7}}));
  // The whole-row read gives plain flags, a NULL replied as false and a NULL sync_req as true,
  // where fetch_reply_state above keeps the NULL visible.
  EXPECT_FALSE(r.replied);
  EXPECT_TRUE(r.sync_req);
  EXPECT_FALSE(r.process_result.has_value());
  EXPECT_FALSE(r.response.has_value());
  EXPECT_FALSE(r.reply_time.has_value());
  EXPECT_EQ(r.an_user, 1);

  auto other = tx([&](Tx& t) { return journal::find_api_request_by_id(t, timed_out); });
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_TRUE((*other)->replied);
  EXPECT_EQ((*other)->process_result, -9706);
  // Stored as 10:00 at offset +03, which is 07:00 UTC on the same day.
  EXPECT_EQ((*other)->reply_time,
            Timestamp(std::chrono::sys_days(std::chrono::year{2024} / 1 / 2)) + 7h);
  auto none = tx([&](Tx& t) { return journal::find_api_request_by_id(t, Uuid::random_v4()); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Of two deliveries of one request exactly one claims it; the second leaves the first claim as
// it was, and another request claims its own id.
TEST_F(Journal, ClaimInsertsEachRequestIdOnce) {
  const Uuid id = Uuid::random_v4();
  // Six fractional digits, so a loss of precision on the way to the database would show in the
  // text compared below.
  const Timestamp first{std::chrono::microseconds(1714558830123456)};
  const Timestamp later = first + 5s;
  struct Case {
    Uuid id;
    Timestamp ts;
    bool claimed;
  };
  // The same id twice and then a fresh one, in this order. Had the second delivery overwritten the
  // first claim, the stored stamp would end in 835.123456 instead of 830.123456.
  const Case cases[] = {{id, first, true}, {id, later, false}, {Uuid::random_v4(), later, true}};
  for (const auto& c : cases) {
    auto claimed = tx([&](Tx& t) { return journal::claim_api_request(t, c.id, c.ts); });
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
    EXPECT_EQ(*claimed, c.claimed) << c.id.to_string();
  }
  EXPECT_EQ(scalar(fmt::format("SELECT extract(epoch FROM ts)::text FROM management.api_request_claim "
                               "WHERE id = '{}'",
                               id)),
            "1714558830.123456");
  EXPECT_EQ(scalar("SELECT count(*) FROM management.api_request_claim"), "2");
}

// Removing journal rows removes their claims in the same statement; a claim whose request was
// never journalled (still on its way) stays.
TEST_F(Journal, ClaimsGoWithTheJournalRowsTheyGuard) {
  const Uuid kept = Uuid::random_v4(), purged = Uuid::random_v4(), pending = Uuid::random_v4();
  for (const Uuid& id : {kept, purged, pending}) {
    ASSERT_TRUE(tx([&](Tx& t) { return journal::claim_api_request(t, id, Timestamp{}); }).has_value());
  }
  for (const Uuid& id : {kept, purged}) {
    exec(fmt::format("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) "
                     "VALUES ('{}', now(), 'vm-list', true, true, 1)",
                     id));
  }
  // Deleted with plain SQL and no store call, so it is the database itself that has to remove the
  // claim.
  exec(fmt::format("DELETE FROM management.api_request WHERE id = '{}'", purged));
  // False sorts before true, so the kept id comes last and the expected text is fixed although the
  // ids are random. A claim left behind for the purged id would appear as a third entry.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(id::text, ',' ORDER BY id::text = '{}') "
                               "FROM management.api_request_claim WHERE id IN ('{}', '{}', '{}')",
                               kept, kept, purged, pending)),
            fmt::format("{},{}", pending, kept));
}

TEST(CollectUnrepliedRequests, AbsentSyncReqBecomesTrueAndOrderStays) {
  const Uuid a = Uuid::random_v4(), b = Uuid::random_v4(), c = Uuid::random_v4();
  // The fourth value is sync_req as the row holds it: absent, false and true. Only the absent one
  // is filled in; a stored false must survive.
  std::vector<journal::UnrepliedRequestRow> rows = {
      {a, "x", std::nullopt, std::nullopt, {}},
      {b, "y", json{{"k", 1}}, false, {}},
      {c, "z", std::nullopt, true, {}},
  };
  const auto out = journal::collect_unreplied_requests(rows);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, a);
  EXPECT_TRUE(out[0].sync_req);
  EXPECT_EQ(out[1].id, b);
  EXPECT_FALSE(out[1].sync_req);
  EXPECT_EQ(out[1].params, (json{{"k", 1}}));
  EXPECT_EQ(out[2].id, c);
  EXPECT_TRUE(out[2].sync_req);
}

// The journal's time stamps travel as text: the server's ISO output in whatever TimeZone the
// session has, and parameters with an explicit +00.
TEST(TimestampText, ReadsTheServersIsoOutputWithItsOffset) {
  using std::chrono::sys_days;
  const Timestamp base(sys_days(std::chrono::year{2024} / 1 / 1));
  struct Case {
    const char* text;
    std::optional<Timestamp> expected;
  };
  // The offset is subtracted to reach UTC: 05:30 at +05:30 and 21:00 the evening before at -03
  // both give midnight on 1 January. Text without an offset is taken as UTC. The refused ones are
  // a T separator with Z, a word, a day February lacks, hour 24, a dot without digits and empty
  // text.
  const Case cases[] = {
      {"2024-01-01 00:00:00+00", base},
      {"2024-01-01 00:00:00.6+00", base + 600ms},
      {"2024-01-01 00:00:00.123456+00", base + 123456us},
      {"2024-01-01 05:30:00+05:30", base},
      {"2023-12-31 21:00:00-03", base},
      {"2024-01-01 00:00:00", base},
      {"2024-01-01T00:00:00Z", std::nullopt},
      {"infinity", std::nullopt},
      {"2024-02-30 00:00:00+00", std::nullopt},
      {"2024-01-01 24:00:00+00", std::nullopt},
      {"2024-01-01 00:00:00.+00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Timestamp out{};
    const bool ok = ndd::db::detail::decode<Timestamp>(c.text, out);
    EXPECT_EQ(ok, c.expected.has_value()) << c.text;
    if (ok && c.expected) EXPECT_EQ(out, *c.expected) << c.text;
  }
}

TEST_F(Journal, TimestampsRoundTripWhateverTheSessionTimeZone) {
  // Lies after January 2038, where a signed 32-bit count of seconds ends, and uses the full six
  // fractional digits.
  const Timestamp at = Timestamp(std::chrono::sys_days(std::chrono::year{2039} / 3 / 14)) + 1h +
                       2min + 3s + 456789us;
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    auto back = tx([&](Tx& t) -> Result<Timestamp, DbError> {
      // LOCAL ends with the transaction, so the pooled connection goes back with its former zone.
      // For the same reason the query has to run in this transaction. India and Newfoundland have
      // half-hour offsets, so the minutes of the offset are read as well.
      auto set = t.exec(fmt::format("SET LOCAL TIME ZONE '{}'", zone));
      if (!set) return ndd::unexpected(set.error());
      auto rows = t.query("SELECT $1::timestamptz AS t", at);
      if (!rows) return ndd::unexpected(rows.error());
      return (*rows)[0].get<Timestamp>("t");
    });
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, at) << zone;
  }
}

}  // namespace
