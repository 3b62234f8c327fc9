// The road up to the router: envelope checks, the journal claim, the duplicate policy, the
// write-failure counters, and what the journal keeps of a request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"
#include "road/admission.hpp"
#include "background/counters.hpp"
#include "road/intake.hpp"
#include "road/journal_claim.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

using request_test::request;
using request_test::Road;
namespace obs = nivaro_observability;

// All tests here share one Road, so journal rows, claims and routed requests pile up from test to
// test. Tests therefore use fresh ids and compare the routed count with one taken beforehand. The
// envelope test instead expects empty tables and must run before any test that journals a request.
class RequestRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road_ = std::make_unique<Road>();
    // A fatal assertion here would not stop the tests from running, so the failure text is kept
    // and SetUp asserts on it. An empty text means the Road opened, and only then is there a
    // database to seed.
    reason_ = Road::open(*road_, "req_road");
    if (reason_.empty()) uid_ = request_test::seed_session_user(road_->db(), "road_user");
  }
  static void TearDownTestSuite() { road_.reset(); }
  // When this assertion fails gtest skips the test body, so no test touches a Road that did not
  // open.
  void SetUp() override { ASSERT_EQ(reason_, ""); }

  // The cookie value has to match the user seeded in SetUpTestSuite. params must be an object,
  // because a string key on a JSON array throws; a missing "auth" member is created on the way.
  static nlohmann::json with_cookie(nlohmann::json params = nlohmann::json::object()) {
    params["auth"]["cookie"] = "cookie-road_user";
    return params;
  }
  // The count comes back as text, so callers compare it with "0" or "1".
  static std::string rows(const std::string& table, const std::string& id) {
    return road_->db().scalar("SELECT count(*) FROM management." + table + " WHERE id = '" + id + "'");
  }

  static inline std::unique_ptr<Road> road_;
  static inline std::string reason_;
  static inline std::int32_t uid_ = 0;
};

struct EnvelopeCase {
  const char* name;
  std::string body;
  bool sync;
  bool with_reply_to;
  bool with_remote;
  int code;             // 0: no reply at all
  // Looked at only when code is not 0; if false, the reply must carry the id created at the top of
  // the test.
  bool null_id;         // the reply's id is null
  // An empty string means that no log line is checked.
  const char* log;      // a line the request leaves
};

TEST_F(RequestRoad, EnvelopeChecksAnswerOrDropWithoutJournalOrRouter) {
  // Both wrong-version cases use this id. They can share it because neither leaves a claim, so the
  // second is not taken for a duplicate.
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  // The id in a reply depends on how far the body could be read: broken JSON and a request without
  // an id give null, a wrong version gives the request's own id. The version must match exactly,
  // so "2.0 " with a trailing blank is refused. The NUL case passes the length 6 explicitly, since
  // a plain literal would end at its first byte and add nothing to the body.
  const EnvelopeCase cases[] = {
      {"sync without reply_to, body not even JSON", "{{{", true, false, true, 0, false,
       "Received message without reply_to, skipping"},
      {"remote header missing", request("vm-list", with_cookie()).dump(), true, true, false, 0, false,
       "!!! incomplete request headers: mgmt_vhost ; <NULL>"},
      {"body not JSON", "not json", true, true, true, -32700, true, ""},
      {"JSON but no request", R"({"jsonrpc":"2.0","method":"vm-list"})", true, true, true, -32600, true, ""},
      {"a request, then a NUL byte and more", request("vm-list", with_cookie()).dump() + std::string("\0 more", 6),
       true, true, true, -32700, true, ""},
      {"body not JSON, async, no reply_to", "not json", false, false, true, 0, false, ""},
      {"wrong version", R"({"jsonrpc":"2.0 ","id":")" + id + R"(","method":"vm-list"})", true, true, true, -32602,
       false, ""},
      {"wrong version, async, no reply_to", R"({"jsonrpc":"2","id":")" + id + R"(","method":"vm-list"})", false,
       false, true, 0, false, "No reply_to for invalid JSON-RPC version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the count of one log line below cannot include lines of an
    // earlier case.
    obs::testing::ScopedCapture capture;
    // Each case starts from a complete delivery and then loses the parts it is meant to lack.
    auto ctx = road_->delivery(c.body, c.sync);
    if (!c.with_reply_to) ctx.reply_to.reset();
    if (!c.with_remote) ctx.headers.remote.reset();
    // A correlation id of its own keeps a late reply to one case from being read as the answer to
    // the next.
    const std::string corr = "env-" + std::to_string(n++);
    const ndd::road::DeliveryProgress progress;
    ASSERT_TRUE(road_->process(ctx, corr, progress));
    // A delivery left unanswered is untouched; an answer is work done, never to be repeated.
    EXPECT_EQ(progress.begun(), c.code != 0);
    // Silence can only be shown by waiting, so the four cases without a reply use a short wait of
    // 300 ms, while an expected reply may take up to 3000 ms.
    auto got = road_->replies(corr, 1, std::chrono::milliseconds(c.code ? 3000 : 300));
    if (c.code == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["error"]["code"], c.code);
      // contains comes first because operator[] on a mutable JSON object inserts null for a
      // missing key, which would make an absent id look like a null one.
      if (c.null_id) EXPECT_TRUE(got[0].contains("id") && got[0]["id"].is_null());
      else EXPECT_EQ(got[0]["id"], id);
    }
    if (c.code == -32602)
      EXPECT_TRUE(got[0]["error"]["message"].get<std::string>().starts_with("Invalid JSON-RPC version: JsonRpcError"));
    if (*c.log) EXPECT_EQ(capture.with_message(c.log).size(), 1u);
  }
  EXPECT_TRUE(road_->routed().empty());
  // Counts the whole table, not one id, so this holds only while no earlier test has journalled
  // anything in the shared database.
  EXPECT_EQ(road_->db().scalar("SELECT count(*) FROM management.api_request"), "0");
  EXPECT_EQ(road_->db().scalar("SELECT count(*) FROM management.api_request_claim"), "0");
}

TEST_F(RequestRoad, JournalKeepsTheCallerNotItsCookieNorSecrets) {
  const auto before = road_->routed().size();
  auto params = with_cookie({{"id", uid_}, {"password", "hunter2"}});
  // A uid sent by the client must not count: 999 has to be replaced by the uid of the session the
  // cookie belongs to.
  params["auth"]["uid"] = 999;
  auto body = request("user-set-password", params);
  const ndd::road::DeliveryProgress progress;
  ASSERT_TRUE(road_->process(road_->delivery(body.dump()), "journal-1", progress));
  ASSERT_EQ(road_->replies("journal-1").size(), 1u);
  EXPECT_TRUE(progress.begun()) << "a claimed request is never requeued";

  auto routed = road_->routed();
  ASSERT_EQ(routed.size(), before + 1);
  // The handler sees the password and the caller, never the cookie.
  EXPECT_EQ(routed.back().request["params"]["auth"], nlohmann::json({{"uid", uid_}}));
  EXPECT_EQ(routed.back().request["params"]["password"], "hunter2");
  auto stored = nlohmann::json::parse(road_->db().scalar(
      "SELECT params::text FROM management.api_request WHERE id = '" + body["id"].get<std::string>() + "'"));
  // Comparing the whole auth object shows both things at once: the cookie is gone and 999 was
  // overwritten.
  EXPECT_EQ(stored["params"]["auth"], nlohmann::json({{"uid", uid_}}));
  // Only the stored copy is masked; the routed request checked above still holds "hunter2".
  EXPECT_EQ(stored["params"]["password"], "***");
  EXPECT_EQ(stored["method"], "user-set-password");

  // params that are no object pass unchanged; absent params get the caller.
  std::optional<nlohmann::json> array = nlohmann::json::array({1, 2});
  ndd::road::annotate_request_auth(array, 5);
  EXPECT_EQ(*array, nlohmann::json::array({1, 2}));
  std::optional<nlohmann::json> none;
  ndd::road::annotate_request_auth(none, 5);
  EXPECT_EQ(*none, nlohmann::json({{"auth", {{"uid", 5}}}}));
}

TEST_F(RequestRoad, RepeatedRequestsAreReplayedRefusedOrIgnored) {
  // Sets the result the first delivery gets, which the replay must later repeat.
  road_->answer("vm-list", nlohmann::json::array({"vm-a"}));
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  const auto body = request("vm-list", with_cookie(), id).dump();
  ASSERT_TRUE(road_->process(road_->delivery(body), "dup-first"));
  auto first = road_->replies("dup-first");
  ASSERT_EQ(first.size(), 1u);
  // The replay below depends on this flag: the answer has to be on record before the same id comes
  // again.
  EXPECT_EQ(road_->db().scalar("SELECT replied::text FROM management.api_request WHERE id = '" + id + "'"), "true");
  // Taken after the first delivery, so the three repeats together must add nothing to it.
  const auto routed = road_->routed().size();

  obs::testing::ScopedCapture capture;
  // Same caller, same method: the stored answer again.
  ASSERT_TRUE(road_->process(road_->delivery(body), "dup-replay"));
  auto replay = road_->replies("dup-replay");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0], first[0]);

  // Same id, another method: refused.
  ASSERT_TRUE(road_->process(road_->delivery(request("vm-statuses", with_cookie(), id).dump()), "dup-refuse"));
  auto refused = road_->replies("dup-refuse");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"]["code"], -1000);
  EXPECT_EQ(refused[0]["error"]["message"], "request " + id + " already exists");

  // Asynchronous repeat: nothing.
  ASSERT_TRUE(road_->process(road_->delivery(body, false), "dup-silent"));
  // The asynchronous repeat stays silent although a stored answer exists and the delivery would
  // match it.
  EXPECT_TRUE(road_->replies("dup-silent", 1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(road_->routed().size(), routed);

  auto lines = capture.events();
  std::vector<std::string> summaries;
  for (const auto& e : lines)
    if (e.message.starts_with("DUPLICATE_REQUEST: rpc_id=" + id)) summaries.push_back(e.message);
  // Fatal, because the three entries are indexed next. They stand in the order of the repeats:
  // replay, refusal, silence.
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0], "DUPLICATE_REQUEST: rpc_id=" + id +
                              " method=vm-list sync=true same_origin=true replied=true action=ReplayStored gate=claim");
  EXPECT_EQ(summaries[1], "DUPLICATE_REQUEST: rpc_id=" + id +
                              " method=vm-statuses sync=true same_origin=false replied=true action=RefuseDuplicate gate=claim");
  EXPECT_EQ(summaries[2], "DUPLICATE_REQUEST: rpc_id=" + id +
                              " method=vm-list sync=false same_origin=true replied=true action=Silent gate=claim");
}

TEST_F(RequestRoad, ClaimedButNotJournalledIsRefusedWhileRunning) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  // Writes the claim alone, the state in which an id is taken but has no journal row. With no row
  // there is no method or answer to compare, so the request can only be refused.
  road_->db().exec("INSERT INTO management.api_request_claim (id, ts) VALUES ('" + id + "', now())");
  obs::testing::ScopedCapture capture;
  ASSERT_TRUE(road_->process(road_->delivery(request("vm-list", with_cookie(), id).dump()), "dup-running"));
  auto got = road_->replies("dup-running");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"]["code"], -1000);
  EXPECT_EQ(capture.with_message("DUPLICATE_REQUEST: journal row missing for claimed id " + id).size(), 1u);
}

TEST_F(RequestRoad, ConcurrentDeliveriesOfOneIdRouteOnce) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  const auto body = request("vm-list", with_cookie(), id).dump();
  const auto before = road_->routed().size();
  auto ctx = road_->delivery(body);
  nivaro_test::run([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // With deferred, co_spawn starts nothing yet; the parallel group launches both coroutines, so
    // neither gets a head start from the order of these statements.
    auto a = boost::asio::co_spawn(ex, ndd::road::process_request(road_->core(), ctx, true, "race"),
                                   boost::asio::deferred);
    auto b = boost::asio::co_spawn(ex, ndd::road::process_request(road_->core(), ctx, true, "race"),
                                   boost::asio::deferred);
    // wait_for_all lets both run to their end instead of cancelling the slower one. Each yields an
    // exception pointer, null on success, and its bool result.
    auto [order, ea, ra, eb, rb] =
        co_await boost::asio::experimental::make_parallel_group(std::move(a), std::move(b))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    EXPECT_FALSE(ea);
    EXPECT_FALSE(eb);
    EXPECT_TRUE(ra && rb);
  });
  EXPECT_EQ(road_->routed().size(), before + 1);
  // The second is refused while the first runs, or replayed once it has been answered.
  auto got = road_->replies("race", 2);
  ASSERT_EQ(got.size(), 2u);
  // At least one reply must carry a result. If the first is the refusal, the second is taken; if
  // both carry one, either will do, as the loop below requires them to be equal.
  const auto answered = got[0].contains("result") ? got[0] : got[1];
  EXPECT_EQ(answered["id"], id);
  for (const auto& reply : got)
    if (reply.contains("error")) EXPECT_EQ(reply["error"]["code"], -1000);
    else EXPECT_EQ(reply, answered);
}

// A claim table that cannot be written: requests are refused, never run unclaimed, and each
// refusal is counted once.
TEST(RequestRoadOutage, AClaimThatCannotBeWrittenRefusesTheRequestAndIsCounted) {
  // Uses a Road of its own, because renaming the claim table would break every later test on the
  // shared one.
  Road road;
  ASSERT_EQ(Road::open(road, "req_outage"), "");
  request_test::seed_session_user(road.db(), "outage_user");
  road.db().exec("ALTER TABLE management.api_request_claim RENAME TO api_request_claim_gone");
  nlohmann::json params = {{"auth", {{"cookie", "cookie-outage_user"}}}};
  // Both deliveries carry the same id. As no claim can be written, the second is not a duplicate
  // (-1000) but fails like the first with -32603.
  const std::string id = ndd::core::Uuid::random_v4().to_string();

  obs::testing::ScopedCapture capture;
  // Reporting also resets the counters, so this call checks that they start at zero and the later
  // one returns just the two failures made below.
  EXPECT_EQ(ndd::background::report_api_request_write_failures(road.core().counters).claim_failures, 0u);

  for (const char* corr : {"out-1", "out-2"}) {
    SCOPED_TRACE(corr);
    ASSERT_TRUE(road.process(road.delivery(request("vm-list", params, id).dump()), corr));
    auto got = road.replies(corr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], id);
    EXPECT_EQ(got[0]["error"]["code"], -32603);
    EXPECT_EQ(got[0]["error"]["message"], "Internal database error");
  }
  EXPECT_TRUE(road.routed().empty()) << "nothing runs without its claim";
  EXPECT_EQ(road.db().scalar("SELECT count(*) FROM management.api_request"), "0");

  std::size_t warned = 0;
  for (const auto& e : capture.events())
    warned += e.level == obs::Level::Warn && e.message.starts_with("API_REQUEST_CLAIM_FAILURE: rpc_id=" + id);
  EXPECT_EQ(warned, 2u);

  auto taken = ndd::background::report_api_request_write_failures(road.core().counters);
  EXPECT_EQ(taken.claim_failures, 2u);
  EXPECT_EQ(taken.journal_failures, 0u);
  EXPECT_EQ(capture.with_message("API_REQUEST_WRITE_FAILURES: claim_failures=2 journal_failures=0 interval_secs=300").size(),
            1u);
  // A new interval: nothing more to report.
  EXPECT_EQ(ndd::background::report_api_request_write_failures(road.core().counters).claim_failures, 0u);
  // An interval without failures writes no line at all, rather than one with zeros.
  EXPECT_EQ(capture.with_message("API_REQUEST_WRITE_FAILURES: claim_failures=0 journal_failures=0 interval_secs=300").size(),
            0u);
}

}  // namespace

namespace {

// The claim and the journal row are one write: a journal row that cannot be written leaves no
// claim behind and refuses the request, so the client's retry runs instead of being refused as a
// duplicate for ever.
TEST_F(RequestRoad, AJournalRowThatCannotBeWrittenLeavesNoClaim) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  // The constraint rejects just this method's journal row and leaves the claim table writable, so
  // a claim written separately would survive and show up below.
  road_->db().exec("ALTER TABLE management.api_request ADD CONSTRAINT road_refuses CHECK (method <> 'vm-refused')");
  const auto before = road_->routed().size();
  ASSERT_TRUE(road_->process(road_->delivery(request("vm-refused", with_cookie(), id).dump()), "refused-1"));
  // Dropped before the reply is checked, since a fatal assertion there would leave the constraint
  // in the shared database.
  road_->db().exec("ALTER TABLE management.api_request DROP CONSTRAINT road_refuses");
  auto refused = road_->replies("refused-1");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"]["code"], -32603) << refused[0].dump();
  EXPECT_EQ(road_->routed().size(), before) << "never run unclaimed";
  EXPECT_EQ(rows("api_request_claim", id), "0");
  EXPECT_EQ(rows("api_request", id), "0");

  // The same id again: had the first try left its claim, this would be refused with -1000 instead
  // of run.
  ASSERT_TRUE(road_->process(road_->delivery(request("vm-refused", with_cookie(), id).dump()), "refused-2"));
  auto again = road_->replies("refused-2");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].contains("result")) << again[0].dump();
  EXPECT_EQ(road_->routed().size(), before + 1);
  EXPECT_EQ(rows("api_request_claim", id), "1");
  EXPECT_EQ(road_->db().scalar("SELECT instance FROM management.api_request_claim WHERE id = '" + id + "'"),
            "road-test");
}

// U+0000 in any string of a request is refused before its claim (the journal's jsonb cannot
// store it): repeats of the id never run, let alone twice.
TEST_F(RequestRoad, RequestsHoldingNulAreRefusedAndNeverRun) {
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::string method;
    nlohmann::json params;
  } cases[] = {
      {"in a param", "vm-list", with_cookie({{"name", "a" + nul + "b"}})},
      {"deep inside", "vm-list", with_cookie({{"filters", {{"tags", {"x", nul}}}}})},
      {"in a member name", "vm-list", with_cookie({{"na" + nul + "me", 1}})},
      {"in the method", "vm-list" + nul, with_cookie()},
  };
  const auto before = road_->routed().size();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    const std::string body = request(c.method, c.params, id).dump();
    // Guards the test itself: dump writes the character as an escape, so the body is valid JSON
    // and gets past the parser, unlike the raw NUL byte in the envelope test.
    ASSERT_NE(body.find("\\u0000"), std::string::npos) << body;
    // Sent three times because a claim left by the first refusal would show in the second reply,
    // as -1000 in place of -32602.
    for (int repeat = 0; repeat < 3; ++repeat) {
      const std::string corr = "nul-" + std::to_string(n++);
      ASSERT_TRUE(road_->process(road_->delivery(body), corr));
      auto got = road_->replies(corr);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["id"], id);
      EXPECT_EQ(got[0]["error"]["code"], -32602);
      EXPECT_EQ(got[0]["error"]["message"], "Strings must not contain \\u0000");
    }
    EXPECT_EQ(rows("api_request_claim", id), "0");
    EXPECT_EQ(rows("api_request", id), "0");
  }
  EXPECT_EQ(road_->routed().size(), before);
}

// An admission tried again after its connection was lost may find the claim its first try wrote:
// the nonce tells its own claim from another delivery's.
TEST_F(RequestRoad, ARetriedAdmissionKnowsItsOwnClaim) {
  namespace journal = ndd::db::entities::api_request;
  const auto body = request("vm-list", with_cookie());
  const auto context = road_->delivery(body.dump());
  // Both owners have the same instance name and differ only in the nonce, so the name alone cannot
  // decide whose claim it is.
  const journal::ClaimOwner mine{"road-test", ndd::core::Uuid::random_v4()};
  const journal::ClaimOwner other{"road-test", ndd::core::Uuid::random_v4()};
  const auto admit = [&](const journal::ClaimOwner& owner, bool retrying) {
    auto decoded = ndd::jsonrpc::decode_request(body.dump());
    EXPECT_TRUE(decoded);
    auto out = nivaro_test::run(road_->services().postgres.with_connection([&](ndd::db::Tx& tx) {
      return ndd::road::admit(tx, road_->core(), *decoded, context, true, owner, retrying);
    }));
    EXPECT_TRUE(out) << out.error().text();
    // The result is a variant. Any other alternative gives null and fails the check below, and the
    // New returned then is only a filler.
    const auto* admitted = std::get_if<ndd::road::Admitted>(&*out);
    EXPECT_NE(admitted, nullptr);
    return admitted ? admitted->claim.outcome : ndd::road::ClaimOutcome::New;
  };
  using ndd::road::ClaimOutcome;
  // The four calls build on each other: this one writes the claim, and the other three meet it
  // with a different owner or retrying flag.
  EXPECT_EQ(admit(mine, false), ClaimOutcome::New);
  EXPECT_EQ(admit(mine, true), ClaimOutcome::New) << "its own claim";
  EXPECT_EQ(admit(other, true), ClaimOutcome::DuplicateAtClaim);
  EXPECT_EQ(admit(mine, false), ClaimOutcome::DuplicateAtClaim) << "a first try never takes a claim for its own";
}

}  // namespace
